// What the tests ask of a captured picture, run inside the page (Chromium's
// or Firefox's): pass it to page.evaluate with the picture's Base64 JPEG.
// `spread`: the largest difference between a pixel's colour channels (about
// 0 for grey), `landscape`: wider than high.
export async function pictureLooks(base64) {
  const img = new Image();
  img.src = base64.startsWith('data:') ? base64 : `data:image/jpeg;base64,${base64}`;
  await img.decode();
  const canvas = document.createElement('canvas');
  canvas.width = 64;
  canvas.height = 36;
  const context = canvas.getContext('2d');
  context.drawImage(img, 0, 0, 64, 36);
  const data = context.getImageData(0, 0, 64, 36).data;
  let spread = 0;
  for (let i = 0; i < data.length; i += 4) {
    spread = Math.max(spread, Math.max(data[i], data[i + 1], data[i + 2]) - Math.min(data[i], data[i + 1], data[i + 2]));
  }
  return { spread, landscape: img.naturalWidth > img.naturalHeight };
}
