// Texts that are part of replies: CP936 bytes, converted with the reply like
// everything the device libraries give.
#pragma once

namespace res {

// "条码结果:" in CP936: the label after ReadBarcode's reply tag.
inline constexpr char kBarcodeLabel[] = "\xCC\xF5\xC2\xEB\xBD\xE1\xB9\xFB:";

// The answer to an upload whose destination the page may not use, in the
// camera library's style of upload failures.
inline constexpr char kUploadRefused[] = "Upload failed: destination not allowed";

}  // namespace res
