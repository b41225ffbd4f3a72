// Entry points of the optional social-security card library, DC_Reader.so,
// loaded at run time from the program directory.
//
// Each function writes at most 259 bytes of CP936 text and a terminating
// zero into the caller's 260-byte buffer; the program ignores the result.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum { DC_READER_BUFFER_SIZE = 260 };

typedef int (*DcReaderFunc)(char* buffer);

int iReadSIEF05(char* buffer);
int iReadSIEF06(char* buffer);
int iVerifyPin(char* buffer);
int iChangePIN(char* buffer);

#ifdef __cplusplus
}
#endif
