// C interface of the camera core library, libLumarrow.so.
//
// Any library that exports these symbols with these types can take the
// place of ours in the program directory. The identity-card functions
// (KqReadIDCard, the KqGetID* getters, KqMakeIDCard*) are called on one
// thread of the program's, every other function on another; each function
// on one thread only, so the two groups may run at the same time and must
// share nothing unguarded. The library calls back only through the video
// callback, on a thread of its own. Returned texts are zero-terminated CP936 (read as
// GB18030, which holds CP936 byte for byte and every other character too),
// owned by the library and valid until the next call of the same function.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// One video frame: the frame's JPEG as zero-terminated Base64 text.
typedef void (*KqVideoCallback)(const char* frame);

int KqInit(void);

int KqGetCameraCount(void);
const char* KqGetCameraName(int index);
int KqOpenCamera(int index, void* hwnd);
int KqSetVideoBase64CB(int index, KqVideoCallback callback);
int KqCloseCamera(int index);

int KqCapture(int index, const char* path);
const char* KqGetImageBase64(int index);
const char* KqCapture2HttpServer(int index, const char* url);
const char* KqConvertBase64(const char* path);

int KqSetJpgQuality(int index, int quality);
int KqSetColorMode(int index, int mode);
int KqEnableAutoRotate(int index, int enable);
int KqEnableCleanBorder(int index, int enable, int reserved);
int KqRotateLeft(int index);
int KqRotateRight(int index);
int KqZoomIn(int index);
int KqZoomOut(int index);
int KqGetCamIndex(const char* vid, const char* pid);

bool KqReadIDCard(void);
const char* KqGetIDName(void);
const char* KqGetIDSex(void);
const char* KqGetIDNation(void);
const char* KqGetIDBirthFull(void);
const char* KqGetIDAddress(void);
const char* KqGetIDNum(void);
const char* KqGetIDDepart(void);
const char* KqGetIDTermDay(void);
const char* KqGetIDHeadImageBase64(void);
const char* KqMakeIDCardBase64(void);
const char* KqMakeIDCardFrontBase64(void);
const char* KqMakeIDCardBackBase64(void);
const char* KqGetIDHeadImagePath(void);

const char* KqReadBarcode(int index);

int KqClearPDFPool(void);
int KqAddPdfImageFile(const char* path);
int KqCreatePDF(const char* path);

#ifdef __cplusplus
}
#endif
