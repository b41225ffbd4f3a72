// The client's files that are written from src/commands/Commands.def and the
// project's version: the copies web/ keeps must be the ones the generator
// writes now, and README's protocol summary the one the client makes. The
// generator must read a row by its first two columns and the ones counted
// from its end, whatever stands between them.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';
import fs from 'node:fs';
import { REFRESH, REPO, commandsModule, packageVersion, readCommands } from '../../web/tools/generate-protocol.mjs';
import { protocolSummary, readmeSummary } from '../browser/lib/protocol-doc.mjs';

const run = promisify(execFile);

test('web/ keeps the files the generator writes from Commands.def and the version', async () => {
  const script = path.join(REPO, 'web', 'tools', 'generate-protocol.mjs');
  const result = await run(process.execPath, [script, '--check']).then(() => ({ code: 0, stderr: '' }), (e) => e);
  assert.equal(result.code, 0, `${result.stderr}(${REFRESH})`);
});

test('README\'s protocol summary has one row per command, as the client makes it', async () => {
  const readme = readmeSummary(fs.readFileSync(path.join(REPO, 'README.md'), 'utf8'));
  assert.equal(readme, await protocolSummary(), 'run node tests/browser/lib/protocol-doc.mjs --write');
});

test('a row is read by its first two columns and its last ones, whatever the middle holds', () => {
  const expected = { keyword: 'ReadIDCard', fields: 'NoFields', reply: '@I@', method: 'readIDCard', traits: ['repeatable', 'slow'] };
  const rows = [
    'TORVANE_COMMAND("ReadIDCard", NoFields, WM_CMD_READ_ID_CARD, 1006, OnReadIDCard, "@I@", "readIDCard", "repeatable slow")',
    'TORVANE_COMMAND("ReadIDCard", NoFields, ReadIdCard, "@I@", "readIDCard", "repeatable slow")',
    'TORVANE_COMMAND("ReadIDCard", NoFields, "@I@", "readIDCard", "repeatable slow")',
  ];
  for (const row of rows) assert.deepEqual(readCommands(row), [expected], row);
  const alias = readCommands('TORVANE_COMMAND_ALIAS("UnInitCamLib", CurrentCamera, StopPreview, "unInitCamLib", "")');
  assert.deepEqual(alias, [{ keyword: 'UnInitCamLib', fields: 'CurrentCamera', reply: '', method: 'unInitCamLib', traits: [] }]);
});

test('rows the generator refuses', () => {
  const refused = [
    ['an unknown trait', 'TORVANE_COMMAND("X", Index, M, 1, OnX, "", "x", "fast")', /unknown trait fast/],
    ['an unquoted method', 'TORVANE_COMMAND("X", Index, M, 1, OnX, "", x, "")', /x is not a quoted text/],
    ['a reply without its two @', 'TORVANE_COMMAND("X", Index, M, 1, OnX, "X", "x", "")', /reply of X is not @tag@/],
  ];
  for (const [what, row, error] of refused) {
    assert.throws(() => commandsModule(readCommands(row), '1.0.0.1'), error, what);
  }
});

test('the client\'s tag: the reply\'s name, the keyword when acknowledged, null for none', () => {
  const cases = [
    ['"@Img2Base64@", "image2Base64", "repeatable"', "image2Base64: { keyword: 'X', fields: 'Index', tag: 'Img2Base64', repeatable: true },"],
    ['"", "initCamLib", "acknowledged repeatable"', "initCamLib: { keyword: 'X', fields: 'Index', tag: 'X', repeatable: true },"],
    ['"", "stop", ""', "stop: { keyword: 'X', fields: 'Index', tag: null },"],
  ];
  for (const [end, line] of cases) {
    const module = commandsModule(readCommands(`TORVANE_COMMAND("X", Index, M, 1, OnX, ${end})`), '1.0.0.1');
    assert.ok(module.includes(`  ${line}\n`), `${end}:\n${module}`);
  }
});

test('the npm version is the first three parts of the project\'s', () => {
  for (const [project, npm] of [['1.0.0.1', '1.0.0'], ['2.3.4', '2.3.4'], ['1.2.0.15', '1.2.0']]) {
    assert.equal(packageVersion(project), npm);
  }
});
