#include "app/TorvaneDlg.h"

#include <unistd.h>

#include <iostream>

#include "app/AboutDlg.h"
#include "app/Config.h"
#include "app/VideoFanOut.h"
#include "commands/Commands.h"
#include "platform/Display.h"
#include "platform/OsVersion.h"
#include "platform/Paths.h"
#include "res/Resource.h"
#include "res/Strings.h"
#include "server/CommandServer.h"
#include "torvane/devices/Lumarrow.h"

namespace {

// The executable's file name without its extension, as message-box caption.
std::string ApplicationName() {
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    std::string name = path.substr(path.find_last_of('/') + 1);
    return name.substr(0, name.find_last_of('.'));
}

}  // namespace

// One entry per window message with its handler.
struct CTorvaneDlg::MessageMapEntry {
    UINT message;
    LRESULT (*handler)(CTorvaneDlg& dlg, WPARAM wParam, LPARAM lParam);
};

const CTorvaneDlg::MessageMapEntry CTorvaneDlg::kMessageMap[] = {
    {WM_SYSCOMMAND,
     [](CTorvaneDlg& dlg, WPARAM w, LPARAM l) -> LRESULT {
         dlg.OnSysCommand(static_cast<UINT>(w), l);
         return 0;
     }},
    {WM_DESTROY,
     [](CTorvaneDlg& dlg, WPARAM, LPARAM) -> LRESULT {
         dlg.OnDestroy();
         return 0;
     }},
    {WM_HOTKEY,
     [](CTorvaneDlg& dlg, WPARAM w, LPARAM) -> LRESULT {
         dlg.OnHotKey(static_cast<UINT>(w));
         return 0;
     }},
    {WM_SHOWWINDOW,
     [](CTorvaneDlg& dlg, WPARAM w, LPARAM l) -> LRESULT {
         dlg.OnShowWindow(static_cast<BOOL>(w), static_cast<UINT>(l));
         return 0;
     }},
};

CTorvaneDlg::CTorvaneDlg() = default;

CTorvaneDlg::~CTorvaneDlg() { StopServerThread(); }

bool CTorvaneDlg::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    Message item{message, wParam, lParam, {}};
    if (message == WM_CLOSE) return m_queue.PostAlways(std::move(item));
    if (m_queue.Post(std::move(item))) return true;
    if (m_queue.Full())
        std::cerr << ("request queue full: message " + std::to_string(message) + " dropped\n")
                  << std::flush;
    return false;
}

bool CTorvaneDlg::PostRequest(commands::Request request, bool always) {
    UINT message = request.message;
    Message item{message, 0, 0, {std::move(request), {}}};
    if (always) return m_queue.PostAlways(std::move(item));
    if (m_queue.Post(std::move(item))) return true;
    if (m_queue.Full())
        std::cerr << ("request queue full: message " + std::to_string(message) + " dropped\n")
                  << std::flush;
    return false;
}

bool CTorvaneDlg::PostTask(std::function<void()> task) {
    return m_queue.PostAlways(Message{0, 0, 0, {{}, std::move(task)}});
}

int CTorvaneDlg::DoModal() {
    OnInitDialog();
    Message message{};
    while (!m_bEnded && m_queue.Get(message)) {
        // The framework's close: Escape, the close box, or a termination
        // signal end the dialog with IDCANCEL.
        if (message.message == WM_CLOSE)
            EndDialog(IDCANCEL);
        else
            Dispatch(message);
    }
    DestroyWindow();
    return m_nModalResult;
}

// A task runs, a page's request goes to the handlers, a window message to
// its entry.
void CTorvaneDlg::Dispatch(const Message& message) {
    if (message.payload.task) {
        message.payload.task();
        return;
    }
    const commands::Request& request = message.payload.request;
    if (message.message == request.message && m_handlers.Handle(request)) return;
    for (const MessageMapEntry& entry : kMessageMap) {
        if (entry.message != message.message) continue;
        entry.handler(*this, message.wParam, message.lParam);
        return;
    }
}

void CTorvaneDlg::EndDialog(int result) {
    m_nModalResult = result;
    m_bEnded = true;
}

// The window goes: later posts fail, messages still waiting are dropped, and
// WM_DESTROY runs OnDestroy.
void CTorvaneDlg::DestroyWindow() {
    m_queue.Close();  // what still waits goes with it
    Dispatch(Message{WM_DESTROY, 0, {}});
    platform::CloseDialogWindow();
}

void CTorvaneDlg::ShowWindow(bool visible) { platform::ShowDialogWindow(visible); }

// The window system's close box, Escape and the status icon's Quit take the
// termination path; its menu's items (and the icon's About) arrive as
// WM_SYSCOMMAND, the icon's Show as WM_SHOWWINDOW. \context GUI thread (the callbacks:
// the window system's thread, posting only)
void CTorvaneDlg::CreateDialogWindow() {
    platform::DialogWindowSetup setup;
    setup.caption = res::kMainDialogCaption;
    setup.width = DuToPixelsX(kMainDialogWidthDu);
    setup.height = DuToPixelsY(kMainDialogHeightDu);
    setup.videoX = DuToPixelsX(kVideoLeftDu);
    setup.videoY = DuToPixelsY(kVideoTopDu);
    setup.videoWidth = DuToPixelsX(kVideoWidthDu);
    setup.videoHeight = DuToPixelsY(kVideoHeightDu);
    setup.hotKeyDescription = res::kHotKeyDescription;
    setup.onClose = [this] { PostMessage(WM_CLOSE, 0, 0); };
    setup.onSysCommand = [this](unsigned command) { PostMessage(WM_SYSCOMMAND, command, 0); };
    setup.onShow = [this] { PostMessage(WM_SHOWWINDOW, TRUE, 0); };
    setup.showMenuText = res::kShowMenuItem;
    setup.quitMenuText = res::kQuitMenuItem;
    platform::OpenDialogWindow(setup);
}

BOOL CTorvaneDlg::OnInitDialog() {
    CreateDialogWindow();
    if (platform::DisplayAvailable())
        platform::AppendAboutMenuItem(IDM_ABOUTBOX, res::kAboutMenuItem);
    platform::SetDialogIcon(m_hIcon);

    const std::string programDir = platform::ProgramDirectory();
    // conf.ini beside the program, with the user's own conf.ini over it.
    ConfFiles conf = ConfFilesFor(programDir);
    ServerOptions serverOptions = ReadServerOptions(conf);
    platform::HotKey hotKey = ReadHotKey(conf);
    CommandHandlers::Settings settings;
    settings.allowedFolders = ReadAllowedFolders(conf);
    settings.imageLimits = ReadImageLimits(conf);
    // $TORVANE_OS_MAJOR=5 (platform/OsVersion.h) numbers the camera names.
    settings.numberCameraNames = platform::OsMajorVersion() == 5;
    settings.videoFrames = FanOutVideoFrame;
    settings.runOnDialogThread = [this](std::function<void()> task) {
        return PostTask(std::move(task));
    };
    m_handlers.Configure(std::move(settings));

    LoadReaderLibrary(programDir);
    KqInit();
    StartServer(std::move(serverOptions));
    ShowWindow(false);
    platform::RegisterHotKey(ID_HOTKEY_TOGGLE, hotKey,
                             [this] { PostMessage(WM_HOTKEY, ID_HOTKEY_TOGGLE, 0); });
    m_toggle.Start(res::kInstanceGuid, [this] { PostMessage(WM_HOTKEY, ID_HOTKEY_TOGGLE, 0); });
    ReportWrongArchitecture(m_handlers.Libraries().LoadFace(programDir));
    return TRUE;
}

// The card library is optional; one that lacks a function is reported.
void CTorvaneDlg::LoadReaderLibrary(const std::string& programDir) {
    LibraryLoad load = m_handlers.Libraries().LoadCardReader(programDir);
    if (load.loaded && !load.complete)
        platform::ShowMessageBox(res::kReaderFunctionsMissing, ApplicationName());
    ReportWrongArchitecture(load);
}

// An optional library that is absent goes unmentioned, as before; one built
// for another processor is a mistake of the installation, said on stderr.
void CTorvaneDlg::ReportWrongArchitecture(const LibraryLoad& load) {
    if (load.wrongArchitecture) std::cerr << "torvane: " << load.error << std::endl;
}

void CTorvaneDlg::StartServer(ServerOptions options) {
    ServerLink link;
    link.postRequest = [this](commands::Request request) {
        return PostRequest(std::move(request));
    };
    link.postAlways = [this](commands::Request request) {
        return PostRequest(std::move(request), true);
    };
    link.currentCamera = [this] { return m_handlers.CurrentCamera(); };
    link.serverFailed = [this](const std::string& why) {
        std::cerr << "torvane: " << why << "; ending (exit status 2)" << std::endl;
        m_bServerFailed = true;
        m_queue.PostAlways(Message{WM_CLOSE, 0, 0, {}});
    };
    m_pServer = std::make_unique<CommandServer>(std::move(options), std::move(link));
    m_pServer->Start();
}

void CTorvaneDlg::StopServerThread() {
    if (m_pServer) m_pServer->Stop();
}

void CTorvaneDlg::OnSysCommand(UINT nID, LPARAM) {
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) CAboutDlg().DoModal();
}

void CTorvaneDlg::OnHotKey(UINT nHotKeyId) {
    if (nHotKeyId != ID_HOTKEY_TOGGLE) return;
    m_bVisible = !m_bVisible;
    ShowWindow(m_bVisible);
}

// The status icon's Show: shown, and the hot key hides it next.
void CTorvaneDlg::OnShowWindow(BOOL bShow, UINT) {
    m_bVisible = bShow != FALSE;
    ShowWindow(m_bVisible);
}

// Tasks still queued went with the queue; a card read waiting on the reader
// is abandoned, so that ending never waits for the reader's module.
void CTorvaneDlg::OnDestroy() {
    m_handlers.StopCardReads();
    platform::UnregisterHotKey(ID_HOTKEY_TOGGLE);
    m_toggle.Stop();
    m_handlers.Libraries().UnloadFace();
}
