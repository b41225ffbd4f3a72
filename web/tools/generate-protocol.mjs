// Writes the client's protocol tables and version from the two places where
// they are declared: src/commands/Commands.def (one row per command) and the
// project's version in the top CMakeLists.txt.
//
//   node web/tools/generate-protocol.mjs --out DIR   the build: DIR/torvane-commands.js,
//                                                    DIR/torvane.d.ts
//   node web/tools/generate-protocol.mjs --write     refreshes the copies kept in web/
//                                                    (and the version in package.json)
//   node web/tools/generate-protocol.mjs --check     fails when a kept copy is stale
//
// web/ keeps the generated files so that the npm package made from web/ and a
// page that imports web/torvane.js work without a build.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const REFRESH = 'node web/tools/generate-protocol.mjs --write';
const WEB = path.join(REPO, 'web');
const TRAITS = ['acknowledged', 'repeatable', 'slow', 'pin', 'socialSecurity'];
const TYPES_BEGIN = '// <commands: written by web/tools/generate-protocol.mjs from Commands.def>';
const TYPES_END = '// </commands>';

// The columns of one row, split at the commas outside quotes.
function columns(argumentText) {
  const found = [];
  let current = '';
  let quoted = false;
  for (const c of argumentText) {
    if (c === '"') quoted = !quoted;
    if (c === ',' && !quoted) {
      found.push(current.trim());
      current = '';
    } else {
      current += c;
    }
  }
  found.push(current.trim());
  return found;
}

function unquote(column, row) {
  const match = /^"([^"]*)"$/.exec(column);
  if (!match) throw new Error(`Commands.def: ${column} is not a quoted text in ${row}`);
  return match[1];
}

// The rows of Commands.def in their order. Keyword and fields are the first
// two columns; the reply (TORVANE_COMMAND only), the method and the traits
// are counted from the end, whatever the columns between them are.
export function readCommands(text) {
  const rows = [...text.matchAll(/^(TORVANE_COMMAND(?:_ALIAS)?)\((.*)\)\s*$/gm)];
  return rows.map(([row, macro, argumentText]) => {
    const cells = columns(argumentText);
    const alias = macro === 'TORVANE_COMMAND_ALIAS';
    const traits = unquote(cells.at(-1), row).split(/\s+/).filter(Boolean);
    const unknown = traits.filter((trait) => !TRAITS.includes(trait));
    if (unknown.length) throw new Error(`Commands.def: unknown trait ${unknown.join(', ')} in ${row}`);
    const reply = alias ? '' : unquote(cells.at(-3), row);
    return {
      keyword: unquote(cells[0], row),
      fields: cells[1],
      reply,
      method: unquote(cells.at(-2), row),
      traits,
    };
  });
}

export function readVersion(cmakeText) {
  const match = /^project\(Torvane VERSION ([0-9.]+)/m.exec(cmakeText);
  if (!match) throw new Error('CMakeLists.txt: no project(Torvane VERSION ...)');
  return match[1];
}

// npm versions have three parts: the fourth (the build) is left out.
export function packageVersion(version) {
  return version.split('.').slice(0, 3).join('.');
}

// The tag the client waits for: the reply's name between its two "@", the
// keyword for a command answered by an untagged acknowledgement, else null.
function clientTag(command) {
  if (command.traits.includes('acknowledged')) return command.keyword;
  const match = /^@(.+)@$/.exec(command.reply);
  if (command.reply && !match) throw new Error(`Commands.def: the reply of ${command.keyword} is not @tag@`);
  return match ? match[1] : null;
}

function commandEntry(command) {
  const entry = { keyword: command.keyword, fields: command.fields, tag: clientTag(command) };
  for (const trait of TRAITS.filter((t) => t !== 'acknowledged')) {
    if (command.traits.includes(trait)) entry[trait] = true;
  }
  return entry;
}

// An object's fields as JavaScript source: key: 'text', key: true, key: null.
function objectText(entry) {
  const value = (v) => (typeof v === 'string' ? `'${v}'` : String(v));
  return Object.entries(entry)
    .map(([key, v]) => `${key}: ${value(v)}`)
    .join(', ');
}

export function commandsModule(commands, version) {
  const order = commands.map((c) => `  '${c.keyword}',`).join('\n');
  const entries = commands
    .map((c) => `  ${c.method}: { ${objectText(commandEntry(c))} },`)
    .join('\n');
  return `// Written by web/tools/generate-protocol.mjs from src/commands/Commands.def
// and the project's version; \`${REFRESH}\` refreshes it.

/** The version of this client, the same as the Torvane it comes with. */
export const VERSION = '${version}';

// The request keywords in the order Torvane tests them: a text that holds an
// earlier keyword anywhere is taken for that command.
export const KEYWORD_ORDER = [
${order}
];

// What each command sends and how its reply is read. \`fields\` is how
// Torvane reads its request; \`tag\` is the name between the two "@" of the
// reply, null for a command Torvane never answers. \`repeatable\`: after a
// timeout the call may be sent once more (it has no effect a second time
// that the first did not have); \`slow\` and \`pin\` lengthen its time limit;
// \`socialSecurity\`: a call to the social-security card library.
export const COMMANDS = {
${entries}
};
`;
}

function typesBlock(commands, version) {
  const methods = commands.map((c) => `  | '${c.method}'`).join('\n');
  const keywords = commands.map((c) => `  | '${c.keyword}'`).join('\n');
  return `${TYPES_BEGIN}
/** This client's version, the same as the Torvane it comes with ("${version}"). */
export declare const VERSION: string;

/** The command methods, one per request keyword (PROTOCOL lists them). */
export type CommandMethod =
${methods};

/** The request keywords, in the order Torvane tests them. */
export type CommandKeyword =
${keywords};
${TYPES_END}`;
}

export function typesFile(handWritten, commands, version) {
  const start = handWritten.indexOf(TYPES_BEGIN);
  const end = handWritten.indexOf(TYPES_END);
  if (start < 0 || end < start) throw new Error(`torvane.d.ts has no ${TYPES_BEGIN} ... ${TYPES_END} block`);
  return handWritten.slice(0, start) + typesBlock(commands, version) + handWritten.slice(end + TYPES_END.length);
}

// package.json and package-lock.json with the package version set, the rest
// of the text as it is.
export function withPackageVersion(text, version, lock) {
  const json = JSON.parse(text);
  json.version = version;
  if (lock && json.packages && json.packages['']) json.packages[''].version = version;
  return JSON.stringify(json, null, 2) + '\n';
}

function read(file) {
  return fs.readFileSync(file, 'utf8');
}

function readIfThere(file) {
  return fs.existsSync(file) ? read(file) : null;
}

// Every generated file with its expected content, by path.
export function generated() {
  const commands = readCommands(read(path.join(REPO, 'src', 'commands', 'Commands.def')));
  const version = readVersion(read(path.join(REPO, 'CMakeLists.txt')));
  const npmVersion = packageVersion(version);
  return {
    'torvane-commands.js': commandsModule(commands, version),
    'torvane.d.ts': typesFile(read(path.join(WEB, 'torvane.d.ts')), commands, version),
    'package.json': withPackageVersion(read(path.join(WEB, 'package.json')), npmVersion, false),
    'package-lock.json': withPackageVersion(read(path.join(WEB, 'package-lock.json')), npmVersion, true),
  };
}

function main(args) {
  const files = generated();
  if (args[0] === '--out' && args[1]) {
    fs.mkdirSync(args[1], { recursive: true });
    for (const name of ['torvane-commands.js', 'torvane.d.ts']) fs.writeFileSync(path.join(args[1], name), files[name]);
    return 0;
  }
  if (args[0] === '--write') {
    for (const [name, text] of Object.entries(files)) {
      const file = path.join(WEB, name);
      if (readIfThere(file) !== text) fs.writeFileSync(file, text);
    }
    return 0;
  }
  if (args[0] === '--check') {
    const stale = Object.entries(files).filter(([name, text]) => readIfThere(path.join(WEB, name)) !== text);
    for (const [name] of stale) console.error(`web/${name} does not follow Commands.def and CMakeLists.txt: run ${REFRESH}`);
    return stale.length ? 1 : 0;
  }
  console.error('usage: generate-protocol.mjs --out DIR | --write | --check');
  return 2;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) process.exitCode = main(process.argv.slice(2));
