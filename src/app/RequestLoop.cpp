#include "app/RequestLoop.h"

#include <unistd.h>

#include <iostream>
#include <string>

#include "app/AboutBox.h"
#include "app/Config.h"
#include "app/InstanceName.h"
#include "app/VideoFanOut.h"
#include "commands/Commands.h"
#include "platform/Display.h"
#include "platform/OldCameraNames.h"
#include "platform/Paths.h"
#include "res/Resource.h"
#include "res/Strings.h"
#include "server/CommandServer.h"
#include "torvane/common/Log.h"
#include "torvane/common/LogText.h"
#include "torvane/devices/Lumarrow.h"

namespace app {

namespace {

const common::LogTopic kLog("app");

// The executable's file name without its extension, as message-box caption.
std::string ApplicationName() {
    char buffer[4096];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    std::string path(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
    std::string name = path.substr(path.find_last_of('/') + 1);
    return name.substr(0, name.find_last_of('.'));
}

}  // namespace

// Each kind of item to its handling: a window event to the loop, a request
// to the handlers, a task run.
struct RequestLoop::Visitor {
    RequestLoop& loop;

    void operator()(WindowEvent event) const { loop.OnWindowEvent(event); }
    void operator()(const commands::Request& request) const { loop.handlers_.Handle(request); }
    void operator()(const Task& task) const { task(); }
};

RequestLoop::RequestLoop() = default;

RequestLoop::~RequestLoop() { StopServerThread(); }

bool RequestLoop::PostEvent(WindowEvent event) {
    if (event == WindowEvent::Close) return queue_.PostAlways(event);
    if (queue_.Post(event)) return true;
    LogDropped(event);
    return false;
}

bool RequestLoop::PostRequest(commands::Request request, bool always) {
    if (always) return queue_.PostAlways(std::move(request));
    // Kept for the log line: the request itself is gone once refused.
    const commands::Command command = request.command;
    if (queue_.Post(std::move(request))) return true;
    LogDropped(commands::Request(command));
    return false;
}

bool RequestLoop::PostTask(Task task) { return queue_.PostAlways(std::move(task)); }

// Said only while the queue is full: once the window is gone refusals are
// expected and go unmentioned.
void RequestLoop::LogDropped(const LoopItem& item) {
    if (!queue_.Full()) return;
    if (const auto* request = std::get_if<commands::Request>(&item))
        common::Log(kLog) << "request queue full: " << commands::Name(request->command)
                          << " dropped";
    else
        common::Log(kLog) << "request queue full: a window event dropped";
}

void RequestLoop::Run() {
    Start();
    LoopItem item;
    while (!ended_ && queue_.Get(item)) std::visit(Visitor{*this}, item);
    Close();
}

void RequestLoop::OnWindowEvent(WindowEvent event) {
    switch (event) {
        case WindowEvent::Close:
            ended_ = true;
            break;
        case WindowEvent::ShowAbout:
            ShowAboutBox();
            break;
        case WindowEvent::ToggleVisible:
            OnToggleVisible();
            break;
        case WindowEvent::Show:
            OnShow();
            break;
    }
}

// The close box, Escape and the status icon's Quit take the termination
// path; the About items of both menus and the icon's Show arrive as events.
// \context GUI thread (the callbacks: the window system's thread, posting only)
void RequestLoop::CreateWindow() {
    platform::DialogWindowSetup setup;
    setup.caption = res::kMainDialogCaption;
    setup.width = res::kWindowWidth;
    setup.height = res::kWindowHeight;
    setup.videoX = res::kVideoLeft;
    setup.videoY = res::kVideoTop;
    setup.videoWidth = res::kVideoWidth;
    setup.videoHeight = res::kVideoHeight;
    setup.hotKeyDescription = res::kHotKeyDescription;
    setup.onClose = [this] { PostEvent(WindowEvent::Close); };
    setup.onSysCommand = [this](unsigned command) {
        if (command == res::kAboutMenuCommand) PostEvent(WindowEvent::ShowAbout);
    };
    setup.onShow = [this] { PostEvent(WindowEvent::Show); };
    setup.showMenuText = res::kShowMenuItem;
    setup.quitMenuText = res::kQuitMenuItem;
    platform::OpenDialogWindow(setup);
}

void RequestLoop::Start() {
    CreateWindow();
    if (platform::DisplayAvailable())
        platform::AppendAboutMenuItem(res::kAboutMenuCommand, res::kAboutMenuItem);

    const std::string programDir = platform::ProgramDirectory();
    // conf.ini beside the program, with the user's own conf.ini over it.
    ConfFiles conf = ConfFilesFor(programDir);
    server::ServerOptions serverOptions = ReadServerOptions(conf);
    platform::HotKey hotKey = ReadHotKey(conf);
    handlers::CommandHandlers::Settings settings;
    settings.allowedFolders = ReadAllowedFolders(conf);
    settings.imageLimits = ReadImageLimits(conf);
    settings.oldCameraNames = platform::OldCameraNamesWanted();
    settings.videoFrames = FanOutVideoFrame;
    settings.runOnDialogThread = [this](std::function<void()> task) {
        return PostTask(std::move(task));
    };
    handlers_.Configure(std::move(settings));

    LoadReaderLibrary(programDir);
    KqInit();
    StartServer(std::move(serverOptions));
    platform::ShowDialogWindow(false);
    platform::RegisterHotKey(res::kToggleHotKey, hotKey,
                             [this] { PostEvent(WindowEvent::ToggleVisible); });
    toggle_.Start(kInstanceName, [this] { PostEvent(WindowEvent::ToggleVisible); });
    ReportWrongArchitecture(handlers_.Libraries().LoadFace(programDir));
}

// The card library is optional; one that lacks a function is reported.
void RequestLoop::LoadReaderLibrary(const std::string& programDir) {
    handlers::LibraryLoad load = handlers_.Libraries().LoadCardReader(programDir);
    if (load.loaded && !load.complete)
        platform::ShowMessageBox(res::kReaderFunctionsMissing, ApplicationName());
    ReportWrongArchitecture(load);
}

// An optional library that is absent goes unmentioned, as before; one built
// for another processor is a mistake of the installation, said on stderr.
void RequestLoop::ReportWrongArchitecture(const handlers::LibraryLoad& load) {
    // Without a topic, as one write: tools look for the whole line.
    if (load.wrongArchitecture)
        std::cerr << ("torvane: " + common::LogSafe(load.error) + "\n") << std::flush;
}

void RequestLoop::StartServer(server::ServerOptions options) {
    server::ServerLink link;
    link.postRequest = [this](commands::Request request) {
        return PostRequest(std::move(request));
    };
    link.postAlways = [this](commands::Request request) {
        return PostRequest(std::move(request), true);
    };
    link.currentCamera = [this] { return handlers_.CurrentCamera(); };
    link.serverFailed = [this](const std::string& why) {
        common::Log(kLog) << "torvane: " << why << "; ending (exit status 2)";
        serverFailed_ = true;
        PostEvent(WindowEvent::Close);
    };
    server_ = std::make_unique<server::CommandServer>(std::move(options), std::move(link));
    server_->Start();
}

void RequestLoop::StopServerThread() {
    if (server_) server_->Stop();
}

void RequestLoop::OnToggleVisible() {
    visible_ = !visible_;
    platform::ShowDialogWindow(visible_);
}

// The status icon's Show: shown, and the hot key hides it next.
void RequestLoop::OnShow() {
    visible_ = true;
    platform::ShowDialogWindow(visible_);
}

// The window goes: later posts fail and what still waits is dropped (tasks
// included); a card read waiting on the reader is abandoned, so that ending
// never waits for the reader's module.
void RequestLoop::Close() {
    queue_.Close();
    handlers_.StopCardReads();
    platform::UnregisterHotKey(res::kToggleHotKey);
    toggle_.Stop();
    handlers_.Libraries().UnloadFace();
    platform::CloseDialogWindow();
}

}  // namespace app
