// The module both pages share: the bridge to the shell and the URL rules.
// It also carries the one style sheet, so both pages link the same file.
import './style.css';

export * from './bridge.js';
export * from './url_rules.js';
