// Writes viewer.html into the folder named on the command line with markdown-it inlined,
// so that the manual window needs nothing but this one file.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const out = process.argv[2];
if (!out) {
  console.error('usage: node bundle.mjs OUT_DIR');
  process.exit(2);
}
const template = readFileSync('viewer.html', 'utf8');
// "</" would end the inline script early.
const library = readFileSync('node_modules/markdown-it/dist/markdown-it.min.js', 'utf8').replaceAll('</', '<\\/');
if (!template.includes('/*MARKDOWN_IT*/')) throw new Error('viewer.html lost its library marker');
mkdirSync(out, { recursive: true });
writeFileSync(join(out, 'viewer.html'), template.replace('/*MARKDOWN_IT*/', () => library));
