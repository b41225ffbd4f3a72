// Live video in the browser: Torvane's demo page in Debian's Chromium on a
// virtual 1920x1080 camera at 30 frames per second. Prints frames received
// and painted per second and the page's main-thread time per frame, as the
// browser itself counts it (the DevTools protocol's Performance metrics:
// TaskDuration is the renderer main thread's busy time).
//
//   node bench/browser_video.mjs [build-dir] [seconds] [decoders] [decodeToSize 1|0] [worker 1|0]
//                                [previewWidth N]
//
// previewWidth: the width the demo page asks Torvane's frames at (0, the
// default here: the camera's full 1920x1080).
//
// Needs tests/browser's packages (bash tests/browser/run.sh installs them,
// or npm ci in tests/browser).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

process.env.TORVANE_BUILD_DIR ??= path.resolve(process.argv[2] || 'build');
const seconds = Number(process.argv[3] || 15);
const decoders = Number(process.argv[4] || 3);
const decodeToSize = process.argv[5] !== '0';
const worker = process.argv[6] !== '0';
const previewWidth = Number(process.argv[7] || 0);
const { launch } = await import('../tests/browser/lib/chromium.mjs');
const { startTorvane, waitFor } = await import('../tests/browser/lib/torvane.mjs');

const devices = {
  cameras: { count: 1 },
  camera0: { name: 'Benchmark Camera', vid: '0C45', pid: '6366', width: 1920, height: 1080, fps: 30, source: 'document' },
};

const torvane = await startTorvane({ devices });
const browser = await launch();
try {
  const page = await browser.context.newPage();
  await page.goto(`${torvane.httpUrl}?decoders=${decoders}&decodeToSize=${decodeToSize ? 1 : 0}&worker=${worker ? 1 : 0}&previewWidth=${previewWidth}`);
  await page.waitForSelector('#status[data-state="open"]');
  await waitFor(() => page.evaluate(() => (window.torvanePainter?.painted ?? 0) > 30), { timeout: 30000, what: 'live video' });
  await page.waitForTimeout(2000); // warm-up
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
  const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  const counters = () => page.evaluate(() => ({
    received: window.torvanePainter.received,
    painted: window.torvanePainter.painted,
    width: window.torvanePainter.width,
    height: window.torvanePainter.height,
    now: performance.now(),
  }));
  const cpu = () => {
    const fields = fs.readFileSync(`/proc/${torvane.pid}/stat`, 'utf8').split(') ')[1].split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100; // clock ticks of 10 ms (USER_HZ)
  };
  // CPU seconds of this process's descendants but Torvane: the browser's
  // processes (browser, renderer, GPU/compositor, utility).
  const browserCpu = () => {
    const parent = new Map();
    const seconds = new Map();
    for (const entry of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const fields = fs.readFileSync(`/proc/${entry}/stat`, 'utf8').split(') ')[1].split(' ');
        parent.set(Number(entry), Number(fields[1]));
        seconds.set(Number(entry), (Number(fields[11]) + Number(fields[12])) / 100);
      } catch {
        // gone meanwhile
      }
    }
    let total = 0;
    for (const [pid, time] of seconds) {
      if (pid === torvane.pid) continue;
      for (let up = parent.get(pid); up; up = parent.get(up)) {
        if (up === process.pid) {
          total += time;
          break;
        }
      }
    }
    return total;
  };
  const load = () => Number(fs.readFileSync('/proc/loadavg', 'utf8').split(' ')[0]);
  const m0 = await metrics();
  const c0 = await counters();
  const t0 = cpu();
  const b0 = browserCpu();
  await page.waitForTimeout(seconds * 1000);
  const m1 = await metrics();
  const c1 = await counters();
  const t1 = cpu();
  const b1 = browserCpu();
  const elapsed = (c1.now - c0.now) / 1000;
  const received = c1.received - c0.received;
  const painted = c1.painted - c0.painted;
  const task = (m1.TaskDuration - m0.TaskDuration) * 1000;
  const script = (m1.ScriptDuration - m0.ScriptDuration) * 1000;
  const result = {
    chromium: (await browser.context.browser()?.version()) || 'unknown',
    frame: `${c1.width}x${c1.height}`,
    seconds: Number(elapsed.toFixed(1)),
    receivedPerSecond: Number((received / elapsed).toFixed(2)),
    paintedPerSecond: Number((painted / elapsed).toFixed(2)),
    paintedShare: Number((painted / received).toFixed(4)),
    mainThreadMsPerFrame: Number((task / received).toFixed(2)),
    scriptMsPerFrame: Number((script / received).toFixed(2)),
    mainThreadBusyShare: Number((task / (elapsed * 1000)).toFixed(4)),
    decoders,
    decodeToSize,
    worker,
    previewWidth,
    browserCpuMsPerPaintedFrame: Number((((b1 - b0) * 1000) / painted).toFixed(1)),
    browserCpuShare: Number(((b1 - b0) / elapsed).toFixed(3)),
    torvaneCpuShare: Number(((t1 - t0) / elapsed).toFixed(3)),
    loadAverage: load(),
    cores: os.cpus().length,
  };
  console.log(JSON.stringify(result, null, 2));
} finally {
  await browser.close();
  await torvane.stop();
}
