// The fonts committed with the page are the ones the locked npm packages
// ship: a package bumped without copying its files again shows up here.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { test } from 'node:test';
import { PAGE_DIR } from './support/server.mjs';

const require = createRequire(import.meta.url);
const packageDir = (name) => path.dirname(require.resolve(`${name}/package.json`));

const FILES = [
  ['@fontsource-variable/schibsted-grotesk', 'files/schibsted-grotesk-latin-wght-normal.woff2', 'schibsted-grotesk-latin-wght-normal.woff2'],
  ['@fontsource-variable/jetbrains-mono', 'files/jetbrains-mono-latin-wght-normal.woff2', 'jetbrains-mono-latin-wght-normal.woff2'],
  ['@fontsource-variable/schibsted-grotesk', 'LICENSE', 'OFL-schibsted-grotesk.txt'],
  ['@fontsource-variable/jetbrains-mono', 'LICENSE', 'OFL-jetbrains-mono.txt'],
];

test('committed font files equal the locked packages\' files', () => {
  for (const [pkg, from, to] of FILES) {
    const shipped = readFileSync(path.join(packageDir(pkg), from));
    const committed = readFileSync(path.join(PAGE_DIR, 'fonts', to));
    assert.ok(shipped.equals(committed), `fonts/${to} differs from ${pkg}/${from}`);
  }
});

test('the licence texts are the SIL Open Font License 1.1', () => {
  for (const [, , to] of FILES.filter(([, from]) => from === 'LICENSE')) {
    const text = readFileSync(path.join(PAGE_DIR, 'fonts', to), 'utf8');
    assert.match(text, /SIL OPEN FONT LICENSE Version 1\.1/, to);
  }
});
