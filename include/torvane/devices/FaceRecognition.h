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

int DYPFaceInit(void);
int DYPFaceCompare(const char* photo, const char* capture);
void DYPFaceUInit(void);

#ifdef __cplusplus
}
#endif
