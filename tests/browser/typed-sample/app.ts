// A site's TypeScript page using the installed package: compiled with
// `tsc --strict` by tests/browser/tests/package.test.mjs. The lines marked
// as expected errors at the end must stay errors: the types refuse them.
import { WebSocket as NodeWebSocket } from 'ws';
import 'torvane/global';
import {
  connect,
  getStatus,
  isTorvaneError,
  type AnyTorvaneError,
  type CameraState,
  type CapturedFile,
  PreviewPainter,
  TorvaneClient,
  TorvaneDeviceError,
  TorvaneError,
  TorvaneInUseError,
  VERSION,
  type CameraSettings,
  type CardHolder,
  type ColorMode,
  type CompareFaceReply,
  type DeviceFailure,
  type ServiceStatus,
} from 'torvane';

export async function counter(canvas: HTMLCanvasElement, signal: AbortSignal): Promise<string> {
  const status: ServiceStatus | null = await getStatus({ url: 'ws://127.0.0.1:39830/', timeout: 2000 });
  if (status && status.inUse) console.log(`Torvane ${status.version} is in use`);
  const torvane: TorvaneClient = await connect({ url: 'ws://127.0.0.1:39830/', connectTimeout: 5000, timeout: 8000, signal });
  const painter: PreviewPainter = torvane.paintPreview(canvas, { worker: true });
  torvane.addEventListener('taken', (event) => console.log(event.detail.reason === 'another-page'));
  torvane.addEventListener('reconnecting', (event) => console.log(event.detail.attempt, event.detail.delay));
  torvane.addEventListener('frame', (event) => console.log(event.detail.base64.length));
  torvane.addEventListener('settings', (event) => console.log(event.detail.index, event.detail.settings.color));
  torvane.addEventListener('reconnectfailed', () => torvane.reconnectNow());
  torvane.addEventListener('painterror', (event) => console.log(event.error));
  await torvane.startPreview(0);
  const mode: ColorMode = 1;
  await torvane.videoColor(0, mode);
  const settings: CameraSettings = torvane.settingsOf(0);
  torvane.on('camera', ({ state }) => console.log(state satisfies CameraState));
  torvane.once('statechange', ({ state, previous }) => console.log(state, previous));
  const stop = torvane.on('settingschanged', ({ index, settings }) => console.log(index, settings.rotation));
  stop();
  const first: string = await torvane.call('startPreview', 0);
  const file: CapturedFile = await torvane.captureToFile(0, '/tmp/page.jpg', { signal });
  await torvane.applySettings(0, { color: 0, rotation: 0, zoom: 0, quality: 80 });
  console.log(first.length, file.bytes, file.width, window.Torvane.VERSION, Torvane.DEFAULT_URL);
  try {
    const face: CompareFaceReply = await torvane.compareFace(1);
    const holder: CardHolder = await torvane.readSIEF06();
    return `${face.same} ${face.score} ${face.card.Name} ${holder.name} ${settings.quality ?? 80} ${VERSION}`;
  } catch (error) {
    if (isTorvaneError(error) && error.code === 'EDEVICE') {
      const narrowed: DeviceFailure = error.reason;
      console.log(narrowed);
    }
    if (error instanceof TorvaneDeviceError) {
      const reason: DeviceFailure = error.reason;
      return reason;
    }
    if (error instanceof TorvaneInUseError) await torvane.takeOver();
    if (error instanceof TorvaneError) return error.code;
    throw error;
  } finally {
    painter.stop();
    // Node.js before 22: the ws package's WebSocket, retrying the first connection.
    const fromNode = await connect({ WebSocket: NodeWebSocket, retryConnect: { maxAttempts: 5 } });
    fromNode.close();
    (await connect({ WebSocket, retryConnect: true })).close();
    const anyError: AnyTorvaneError | null = null;
    console.log(anyError);
    const own = new TorvaneClient({ url: 'ws://127.0.0.1:39830/', reconnect: { maxAttempts: 3 } });
    own.close();
    // @ts-expect-error: colour modes are 0, 1 and 2
    await torvane.videoColor(0, 7);
    // @ts-expect-error: rotation is "left" or "right"
    await torvane.videoRotate(0, 'up');
    // @ts-expect-error: no such event
    torvane.addEventListener('taken', (event: CustomEvent<{ who: number }>) => event.detail.who);
    // @ts-expect-error: a mistyped event name
    torvane.addEventListener('fram', () => {});
    // @ts-expect-error: a mistyped event name
    torvane.on('resumd', () => {});
    // @ts-expect-error: call() takes only command methods, with their own arguments
    await torvane.call('startPreview', 'zero');
    // @ts-expect-error: not a command
    await torvane.call('close');
    // @ts-expect-error: confirmFile resolves with the file's Base64, not a boolean
    const written: boolean = await torvane.confirmFile('/tmp/a.pdf');
    console.log(written);
  }
}
