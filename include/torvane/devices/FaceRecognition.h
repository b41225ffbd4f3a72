// Entry points of the optional face comparison library,
// DYPFaceRecognition.so, loaded at run time by bare name (the program
// directory comes first through the executable's RUNPATH).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// A score of at least this much means "the same person".
enum { DYP_FACE_MATCH_SCORE = 700 };

typedef int (*DYPFaceInitFunc)(void);
typedef int (*DYPFaceCompareFunc)(const char* photo, const char* capture);
typedef void (*DYPFaceUInitFunc)(void);
// Optional: why the calling thread's last DYPFaceCompare that returned 0
// could not compare the capture ("dark-glasses", "eyes-covered", "too-small",
// "too-dark", "blurred", "turned", "no-face"); "" when it compared or failed
// for another reason (a missing file, no face in the photo). A library
// without it is used as before.
typedef const char* (*DYPFaceLastProblemFunc)(void);

int DYPFaceInit(void);
int DYPFaceCompare(const char* photo, const char* capture);
void DYPFaceUInit(void);
const char* DYPFaceLastProblem(void);

#ifdef __cplusplus
}
#endif
