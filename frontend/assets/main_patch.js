// Puts new markup into a live element by changing only what differs: a
// node whose tag and attributes are unchanged stays in the page (with its
// handlers, focus, scroll offsets, typed text and decoded image), and only
// its changed text or children are replaced. Children are matched by
// position, allowing for one node put in or taken out before the others.
const scratch = document.createElement('template');

function sameShell(live, next) {
  if (live.nodeType !== next.nodeType) return false;
  if (live.nodeType !== Node.ELEMENT_NODE) return true;
  if (live.namespaceURI !== next.namespaceURI || live.localName !== next.localName) return false;
  const wanted = next.attributes;
  if (live.attributes.length !== wanted.length) return false;
  for (let i = 0; i < wanted.length; i++) {
    const attribute = wanted[i];
    if (live.getAttributeNS(attribute.namespaceURI, attribute.localName) !== attribute.value) return false;
  }
  return true;
}

function patchChildren(live, fresh) {
  const wanted = [...fresh.childNodes];
  let current = live.firstChild;
  for (let i = 0; i < wanted.length; i++) {
    const next = wanted[i];
    // One node shown or hidden before others (the busy pill, a banner, a
    // dialog) leaves the nodes after it in place.
    if (current !== null && !sameShell(current, next)) {
      if (i + 1 < wanted.length && sameShell(current, wanted[i + 1])) {
        live.insertBefore(next, current);
        continue;
      }
      if (current.nextSibling !== null && sameShell(current.nextSibling, next)) {
        const gone = current;
        current = current.nextSibling;
        gone.remove();
      }
    }
    if (current === null) {
      live.appendChild(next);
      continue;
    }
    const following = current.nextSibling;
    if (!current.isEqualNode(next)) {
      if (!sameShell(current, next)) live.replaceChild(next, current);
      else if (current.nodeType === Node.ELEMENT_NODE) patchChildren(current, next);
      else current.data = next.data;
    }
    current = following;
  }
  while (current !== null) {
    const following = current.nextSibling;
    current.remove();
    current = following;
  }
}

export function patchContent(root, markup) {
  scratch.innerHTML = markup;
  patchChildren(root, scratch.content);
  scratch.innerHTML = '';
}
