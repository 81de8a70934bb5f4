// Parses diagram files with Mermaid itself (under jsdom): *.mmd as they
// are, *.html by the text of their "mermaid" block as a browser hands it to
// Mermaid. Exits 0 when all parse, 1 when one does not, 77 when Mermaid or
// jsdom cannot be loaded.
//   node check_mermaid.mjs FILE...   (modules found through NODE_PATH)
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.env.NODE_PATH || process.cwd(), 'x.js'));
let JSDOM, mermaid;
try {
    ({ JSDOM } = require('jsdom'));
    const dom = new JSDOM('<!DOCTYPE html><body></body>', { pretendToBeVisual: true });
    globalThis.window = dom.window;
    globalThis.document = dom.window.document;
    for (const k of ['DOMParser', 'Element', 'HTMLElement', 'Node', 'SVGElement'])
        if (!(k in globalThis)) globalThis[k] = dom.window[k];
    const entry = require.resolve('mermaid');
    mermaid = (await import(path.join(path.dirname(entry), 'mermaid.core.mjs'))).default;
} catch (e) {
    console.log('SKIP: Mermaid or jsdom not available: ' + String(e.message || e).split('\n')[0]);
    process.exit(77);
}
mermaid.initialize({ startOnLoad: false });

// The block text the page gives Mermaid: the block's HTML as the browser
// serialises it, with its character references decoded once and its tags
// kept (as Mermaid reads a block before drawing it).
function page_diagram(html) {
    const dom = new JSDOM(html);
    const pre = dom.window.document.querySelector('pre.mermaid');
    if (!pre) throw new Error('no mermaid block in the page');
    const decoder = dom.window.document.createElement('div');
    decoder.innerHTML = pre.innerHTML.replace(/[<>]/g, (c) => (c === '<' ? '\u0001' : '\u0002'));
    return decoder.textContent.replace(/\u0001/g, '<').replace(/\u0002/g, '>');
}

let failed = 0;
for (const f of process.argv.slice(2)) {
    try {
        const text = fs.readFileSync(f, 'utf8');
        const diagram = f.endsWith('.html') ? page_diagram(text) : text;
        if (/<(img|script|\/pre)/i.test(diagram)) throw new Error('value markup reached the diagram');
        const r = await mermaid.parse(diagram);
        console.log(`ok ${path.basename(f)} (${r.diagramType})`);
    } catch (e) {
        failed++;
        console.log(`FAIL ${path.basename(f)}: ${String(e.message || e).slice(0, 800)}`);
    }
}
process.exit(failed ? 1 : 0);
