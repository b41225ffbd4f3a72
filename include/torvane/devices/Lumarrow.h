// C interface of the camera core library, libLumarrow.so. Valid C11 and C++.
//
// Any library that exports these symbols with these types can take the
// place of ours in the program directory. The identity-card functions
// (KqReadIDCard, the KqGetID* getters, KqMakeIDCard*) are called on one
// thread of the program's, every other function on another; each function
// on one thread only, so the two groups may run at the same time and must
// share nothing unguarded. The library calls back only through the video
// callback, on a thread of its own.
//
// Common to every function:
// - `index` is a camera's 0-based position in the list KqGetCameraCount
//   counts; an index outside it fails.
// - `int` results the program ignores are 0 on success, negative on failure.
// - Texts passed in are zero-terminated CP936; a path may be quoted ("...").
// - Returned texts are zero-terminated CP936 (read as GB18030, which holds
//   CP936 byte for byte and every other character too), owned by the
//   library, valid until the next call of the same function, never freed by
//   the caller.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// One video frame: `frame` is the frame's JPEG as zero-terminated Base64
// text, valid during the call only.
typedef void (*KqVideoCallback)(const char* frame);

// Reads the devices' setup; called once before any other function.
int KqInit(void);

// The number of cameras; 0 or less means none.
int KqGetCameraCount(void);
// The camera's name; never null, may be empty.
const char* KqGetCameraName(int index);
// Starts the camera's live video. `hwnd` is the caller's window that shows
// the video, as an opaque handle the library may draw into; it may be null
// (no window: frames reach the caller only through the video callback), and
// this library never uses it.
int KqOpenCamera(int index, void* hwnd);
// Sets the function called once per video frame of the camera (null: none).
int KqSetVideoBase64CB(int index, KqVideoCallback callback);
// Ends the camera's live video.
int KqCloseCamera(int index);

// Writes a still of the camera to the file `path`; its name's extension
// chooses the format.
int KqCapture(int index, const char* path);
// A still of the camera as Base64 JPEG text; never null.
const char* KqGetImageBase64(int index);
// Sends a still of the camera to the HTTP server at `url`; the server's
// answer or why it failed, never null.
const char* KqCapture2HttpServer(int index, const char* url);
// The image file at `path` as Base64 text; never null, empty on failure.
const char* KqConvertBase64(const char* path);

// The JPEG quality of stills and frames, `quality` 1 to 100.
int KqSetJpgQuality(int index, int quality);
// `mode`: 0 colour, 1 grey, 2 black and white.
int KqSetColorMode(int index, int mode);
// `enable` 1 or 0: crop and straighten the page found in the picture.
int KqEnableAutoRotate(int index, int enable);
// `enable` 1 or 0: whiten the border around the page; `reserved` is 0.
int KqEnableCleanBorder(int index, int enable, int reserved);
// A quarter turn of the picture.
int KqRotateLeft(int index);
int KqRotateRight(int index);
// One zoom step in or out.
int KqZoomIn(int index);
int KqZoomOut(int index);
// The index of the camera whose USB vendor id is `vid` and product id `pid`
// (4 hex digits each, any case); -1 when none.
int KqGetCamIndex(const char* vid, const char* pid);

// Reads the card on the identity-card reader: true when a card was read.
bool KqReadIDCard(void);
// The fields of the card read last; null or empty when none.
const char* KqGetIDName(void);
const char* KqGetIDSex(void);
const char* KqGetIDNation(void);
const char* KqGetIDBirthFull(void);
const char* KqGetIDAddress(void);
const char* KqGetIDNum(void);
const char* KqGetIDDepart(void);
const char* KqGetIDTermDay(void);
// The card's photo, and pictures of the card (both sides on one sheet, the
// front, the back), as Base64 JPEG text; null or empty when none.
const char* KqGetIDHeadImageBase64(void);
const char* KqMakeIDCardBase64(void);
const char* KqMakeIDCardFrontBase64(void);
const char* KqMakeIDCardBackBase64(void);
// The file the card's photo was written to; never null.
const char* KqGetIDHeadImagePath(void);

// The barcodes in a still of the camera; never null.
const char* KqReadBarcode(int index);

// The PDF pool: emptied, one image file (`path`) added as a page, and written
// as one PDF to the file `path`.
int KqClearPDFPool(void);
int KqAddPdfImageFile(const char* path);
int KqCreatePDF(const char* path);

#ifdef __cplusplus
}
#endif
