// The main dialog: hidden for the life of the process, target of every
// private message from the server thread and owner of the command handlers.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "DcReader.h"
#include "DynamicLibrary.h"
#include "FaceRecognition.h"
#include "MessageQueue.h"
#include "Types.h"

class CTorvaneDlg {
  public:
    CTorvaneDlg();
    ~CTorvaneDlg();
    CTorvaneDlg(const CTorvaneDlg&) = delete;
    CTorvaneDlg& operator=(const CTorvaneDlg&) = delete;

    // Initialises the dialog, runs its message loop until the dialog ends,
    // then destroys its window. \context GUI thread
    int DoModal();

    // Queues a message for the dialog; false once its window is gone.
    // \context any thread
    bool PostMessage(UINT message, WPARAM wParam, LPARAM lParam);

    // Stops the server and waits for its thread. \context GUI thread
    void StopServerThread();

    // The current camera: written by OnStartPreview on the GUI thread, read by
    // on_close on the server thread.
    std::atomic<int> m_nCurCamera{0};

    // Command handlers, one file per group under src/handlers.
    // \context GUI thread
    LRESULT OnInitCamLib(WPARAM wParam, LPARAM lParam);
    LRESULT OnStartPreview(WPARAM wParam, LPARAM lParam);
    LRESULT OnStopPreview(WPARAM wParam, LPARAM lParam);
    LRESULT OnSetAutoCrop(WPARAM wParam, LPARAM lParam);
    LRESULT OnDoCapture(WPARAM wParam, LPARAM lParam);
    LRESULT OnSetJPGQuality(WPARAM wParam, LPARAM lParam);
    LRESULT OnCap2HttpServer(WPARAM wParam, LPARAM lParam);
    LRESULT OnImage2Base64(WPARAM wParam, LPARAM lParam);
    LRESULT OnCap2Base64(WPARAM wParam, LPARAM lParam);
    LRESULT OnCleanBorder(WPARAM wParam, LPARAM lParam);
    LRESULT OnVideoRotate(WPARAM wParam, LPARAM lParam);
    LRESULT OnVideoZoom(WPARAM wParam, LPARAM lParam);
    LRESULT OnSetDPI(WPARAM wParam, LPARAM lParam);
    LRESULT OnVideoColor(WPARAM wParam, LPARAM lParam);
    LRESULT OnGetCamIndexByPID(WPARAM wParam, LPARAM lParam);
    LRESULT OnReadIDCard(WPARAM wParam, LPARAM lParam);
    LRESULT OnCompareFace(WPARAM wParam, LPARAM lParam);
    LRESULT OnReadBarcode(WPARAM wParam, LPARAM lParam);
    LRESULT OnCreatePDF(WPARAM wParam, LPARAM lParam);
    LRESULT OnIREADSIEF05(WPARAM wParam, LPARAM lParam);
    LRESULT OnIREADSIEF06(WPARAM wParam, LPARAM lParam);
    LRESULT OnIVERIFYPIN(WPARAM wParam, LPARAM lParam);
    LRESULT OnICHANGEPIN(WPARAM wParam, LPARAM lParam);

    // Window messages.
    BOOL OnInitDialog();
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    void* OnQueryDragIcon();
    void OnBnClickedOk();
    void OnDestroy();
    void OnHotKey(UINT nHotKeyId, UINT nKey1, UINT nKey2);

  private:
    struct MessageMapEntry;
    static const MessageMapEntry kMessageMap[];

    void Dispatch(const platform::Message& message);
    void EndDialog(int result);
    void DestroyWindow();
    void ShowWindow(bool visible);
    void LoadReaderLibrary(const std::string& programDir);
    void LoadFaceLibrary();
    LRESULT CallReader(DcReaderFunc function, const char* tag);

    void* m_hIcon = nullptr;
    bool m_bVisible = false;
    bool m_bOldWindows = false;
    platform::ModuleHandle m_hReaderDll = nullptr;
    DcReaderFunc m_pfnReadSIEF05 = nullptr;
    DcReaderFunc m_pfnReadSIEF06 = nullptr;
    DcReaderFunc m_pfnVerifyPin = nullptr;
    DcReaderFunc m_pfnChangePIN = nullptr;

    platform::MessageQueue m_queue;
    bool m_bEnded = false;
    int m_nModalResult = 0;
    std::thread m_serverThread;
};

extern CTorvaneDlg* g_pMainDlg;
extern platform::ModuleHandle g_hFaceDll;
extern DYPFaceInitFunc g_pfnDYPFaceInit;
extern DYPFaceCompareFunc g_pfnDYPFaceCompare;
extern DYPFaceUInitFunc g_pfnDYPFaceUInit;
