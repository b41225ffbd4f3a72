// Types of torvane.global.js, the client as a classic script: it defines
// window.Torvane with every export of torvane.js. `import 'torvane/global'`
// (kept by bundlers: the package declares it a side effect) makes
// `window.Torvane` and the global `Torvane` typed.
import type * as TorvaneModule from './torvane.js';

declare global {
  interface Window {
    Torvane: typeof TorvaneModule;
  }
  // eslint-disable-next-line no-var
  var Torvane: typeof TorvaneModule;
}

export {};
