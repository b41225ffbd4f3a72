// A page of another site that uses the client to reach Torvane and writes
// what happened into #result (JSON).
export function probePage(wsUrl) {
  const html = `<!doctype html><meta charset="utf-8"><title>Another site</title>
<h1>Another site</h1><pre id="result" style="white-space: pre-wrap"></pre>
<script type="module">
import { connect } from './torvane.js';
const out = document.getElementById('result');
try {
  const torvane = await connect({ url: ${JSON.stringify(wsUrl)}, timeout: 5000, reconnect: false });
  out.textContent = JSON.stringify({ connected: true, cameras: torvane.cameras });
  torvane.close();
} catch (error) {
  out.textContent = JSON.stringify({ connected: false, name: error.name, code: error.code, message: error.message });
}
out.dataset.done = '1';
</script>`;
  return html;
}
