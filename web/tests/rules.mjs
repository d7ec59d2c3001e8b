// Loads the page's pure rules (the web/src/rules/*.js files that
// index.html includes, in its order) into a fresh node:vm context, so that
// tests call them without a browser.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';

const SRC = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'src');

// The rules files that index.html includes, in order.
export function ruleFiles() {
  const page = fs.readFileSync(path.join(SRC, 'index.html'), 'utf8');
  return [...page.matchAll(/^@include (rules\/[\w.-]+\.js)$/gm)].map((m) => m[1]);
}

// A context holding the rules, plus any extra files of web/src loaded
// after them (each must only use the rules and what `globals` provides).
// Gives a function that evaluates an expression inside that context; its
// `call(name, ...args)` calls a function there with the arguments and the
// answer copied through JSON, so that results compare as plain values.
export function loadRules(extra = [], globals = {}) {
  const ctx = vm.createContext({ ...globals });
  for (const f of [...ruleFiles(), ...extra]) {
    vm.runInContext(`"use strict";\n${fs.readFileSync(path.join(SRC, f), 'utf8')}`, ctx, { filename: f });
  }
  const run = (expr) => vm.runInContext(expr, ctx);
  run.call = (name, ...args) => {
    ctx.__args = JSON.stringify(args);
    const out = vm.runInContext(`JSON.stringify(${name}(...JSON.parse(__args)))`, ctx);
    return out === undefined ? undefined : JSON.parse(out);
  };
  return run;
}
