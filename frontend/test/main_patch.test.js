// The main page's markup patch in Debian's Chromium: after a patch the
// element holds exactly the new markup, and the nodes whose tag and
// attributes did not change are the same nodes as before.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

let browser;
let page;

before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-default-apps', '--disable-sync', '--no-first-run', '--disable-dev-shm-usage'],
    timeout: 30000,
  });
  page = await browser.newPage();
  await page.setContent('<div id="root"></div>');
  const source = await readFile(join(import.meta.dirname, '..', 'assets', 'main_patch.js'), 'utf8');
  await page.addScriptTag({ content: source.replace(/^export /m, '') });
});
after(() => browser?.close());

// Shows `from`, marks every element by its id, patches to `to`; gives the
// markup that results, the markup `to` parses into, and the ids whose
// elements are still the ones marked.
function patch(from, to, typed = null) {
  return page.evaluate(([a, b, value]) => {
    const root = document.getElementById('root');
    root.innerHTML = a;
    if (value !== null) root.querySelector('input').value = value;
    const marked = new Map([...root.querySelectorAll('[id]')].map((e) => [e.id, e]));
    patchContent(root, b);
    const expected = document.createElement('template');
    expected.innerHTML = b;
    return {
      html: root.innerHTML,
      expected: expected.innerHTML,
      kept: [...marked].filter(([id, e]) => root.querySelector(`[id="${id}"]`) === e).map(([id]) => id).sort(),
      typed: root.querySelector('input')?.value ?? null,
    };
  }, [from, to, typed]);
}

test('a patch gives exactly the new markup and keeps every element whose tag and attributes stayed', async () => {
  const row = (id, text) => `<article id="${id}" class="row"><strong id="${id}t">${text}</strong><button id="${id}b" data-stop="${id}">Stop</button></article>`;
  const cases = [
    { name: 'unchanged', from: row('a', 'one'), to: row('a', 'one'), kept: ['a', 'ab', 'at'] },
    { name: 'a text changed', from: row('a', 'one'), to: row('a', 'two'), kept: ['a', 'ab', 'at'] },
    { name: 'an attribute changed', from: '<p id="p" class="x">t</p>', to: '<p id="p" class="y">t</p>', kept: [] },
    { name: 'an attribute added', from: '<p id="p">t</p>', to: '<p id="p" hidden>t</p>', kept: [] },
    { name: 'a tag changed', from: '<p id="p">t</p>', to: '<div id="p">t</div>', kept: [] },
    { name: 'one put in before', from: row('a', '1') + row('b', '2'), to: '<div id="pill">busy</div>' + row('a', '1') + row('b', '2'), kept: ['a', 'ab', 'at', 'b', 'bb', 'bt'] },
    { name: 'one taken out before', from: '<div id="pill">busy</div>' + row('a', '1') + row('b', '2'), to: row('a', '1') + row('b', '2'), kept: ['a', 'ab', 'at', 'b', 'bb', 'bt'] },
    { name: 'one swapped for another', from: '<div id="x">x</div>' + row('a', '1'), to: '<p id="y">y</p>' + row('a', '1'), kept: ['a', 'ab', 'at'] },
    { name: 'a longer list', from: row('a', '1'), to: row('a', '1') + row('b', '2') + row('c', '3'), kept: ['a', 'ab', 'at'] },
    { name: 'a shorter list', from: row('a', '1') + row('b', '2') + row('c', '3'), to: row('a', '1'), kept: ['a', 'ab', 'at'] },
    { name: 'text and elements mixed', from: 'x<b id="b">1</b>y<!--c-->', to: 'z<b id="b">2</b><i id="i">3</i>', kept: ['b'] },
    { name: 'to nothing', from: row('a', '1'), to: '', kept: [] },
    {
      name: 'SVG icons',
      from: '<span id="s"><svg id="g" viewBox="0 0 24 24"><path id="d" d="M1 1"/></svg></span>',
      to: '<span id="s"><svg id="g" viewBox="0 0 24 24"><path id="d" d="M2 2"/></svg></span>',
      kept: ['g', 's'],
    },
  ];
  for (const c of cases) {
    const result = await patch(c.from, c.to);
    assert.equal(result.html, result.expected, c.name);
    assert.deepEqual(result.kept, [...c.kept].sort(), c.name);
  }
});

test('an input that stays keeps what was typed into it; a replaced one shows its new value', async () => {
  const input = (value) => `<input id="n" value="${value}" />`;
  assert.equal((await patch(input('Den') + '<p>1</p>', input('Den') + '<p>2</p>', 'Den typed')).typed, 'Den typed');
  assert.equal((await patch(input('Den'), input('Other'), 'Den typed')).typed, 'Other');
});
