// The transport's ceiling for the side-by-side video benchmark
// (bench/side_by_side.py): a bare websocketpp server that sends the JPEG
// files of a folder, each framed once at start as a prepared "$*$" + Base64
// message, to the first page that asks for a preview, as fast as the socket
// takes them. As in Torvane, at most three frames are queued or being
// written; the sender thread sleeps until the server thread has written one.
//
//   prepared_frames <port> <folder of .jpg files>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>

namespace {

using Server = websocketpp::server<websocketpp::config::asio>;
using MessagePtr = Server::message_ptr;

constexpr int kInFlight = 3;

std::string Base64(const std::string& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) text += kDigits[(v >> shift) & 63];
    }
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        text += kDigits[(v >> 18) & 63];
        text += kDigits[(v >> 12) & 63];
        text += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

std::vector<std::string> FrameTexts(const std::string& folder) {
    std::vector<std::string> paths;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".jpg") paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    std::vector<std::string> texts;
    for (const std::string& path : paths) {
        std::ifstream in(path, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        texts.push_back("$*$" + Base64(bytes));
    }
    return texts;
}

MessagePtr Prepared(const Server::connection_ptr& con, const std::string& text) {
    MessagePtr msg = con->get_message(websocketpp::frame::opcode::text, text.size());
    msg->get_raw_payload() = text;
    websocketpp::frame::basic_header header(websocketpp::frame::opcode::text, text.size(), true,
                                            false);
    websocketpp::frame::extended_header extended(text.size());
    msg->set_header(websocketpp::frame::prepare_header(header, extended));
    msg->set_opcode(websocketpp::frame::opcode::text);
    msg->set_prepared(true);
    return msg;
}

// Counts the frames the connection holds; a frame counts until the server
// thread lets go of it after writing.
class InFlight {
  public:
    void WaitForRoom() {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [this] { return count_ < kInFlight; });
        ++count_;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --count_;
        }
        room_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable room_;
    int count_ = 0;
};

// Sends the frames round and round until the connection closes.
void SendFrames(Server::connection_ptr con, std::vector<std::string> texts) {
    std::vector<MessagePtr> frames;
    for (const std::string& text : texts) frames.push_back(Prepared(con, text));
    auto inFlight = std::make_shared<InFlight>();
    for (std::size_t n = 0;; ++n) {
        inFlight->WaitForRoom();
        const MessagePtr& frame = frames[n % frames.size()];
        // The same message under a handle whose release tells the sender.
        MessagePtr handed(frame.get(),
                          [frame, inFlight](MessagePtr::element_type*) { inFlight->Release(); });
        if (con->send(handed)) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: prepared_frames <port> <folder of .jpg files>\n");
        return 1;
    }
    const std::vector<std::string> texts = FrameTexts(argv[2]);
    if (texts.empty()) return 1;
    Server server;
    server.clear_access_channels(websocketpp::log::alevel::all);
    server.clear_error_channels(websocketpp::log::elevel::all);
    server.init_asio();
    server.set_reuse_addr(true);
    bool started = false;
    server.set_message_handler([&](websocketpp::connection_hdl hdl, MessagePtr msg) {
        if (started || msg->get_payload().find("StartPreview") == std::string::npos) return;
        started = true;
        std::thread(SendFrames, server.get_con_from_hdl(hdl), texts).detach();
    });
    server.listen(websocketpp::lib::asio::ip::tcp::endpoint(
        websocketpp::lib::asio::ip::address_v4::loopback(),
        static_cast<unsigned short>(std::atoi(argv[1]))));
    server.start_accept();
    std::printf("listening\n");
    std::fflush(stdout);
    server.run();
    return 0;
}
