// The request text: keyword order, the fields of each request, the
// acknowledgement and stop-listening.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commands/Commands.h"
#include "server/Dispatcher.h"

namespace {

using commands::Command;

class RecordingActions : public server::RequestActions {
  public:
    bool PostRequest(commands::Request request) override {
        posted.push_back(std::move(request));
        return acceptPosts;
    }
    void MakeSenderActive() override { events.push_back("active"); }
    void Acknowledge(const std::string& text) override { events.push_back("ack:" + text); }
    void StartPdfProgram(const std::string& parameters) override {
        events.push_back("program:" + parameters);
    }
    void StopListening() override { events.push_back("stop-listening"); }
    bool UploadAllowed(const std::string& url) override {
        events.push_back("upload?" + url);
        return allowUploads;
    }

    bool acceptPosts = true;
    bool allowUploads = true;
    std::vector<commands::Request> posted;
    std::vector<std::string> events;
};

struct DispatchCase {
    const char* request;
    std::optional<Command> command;  // nullopt: nothing posted
    int index;
    int flag;
    const char* text;
};

// One row per command, then the edge cases of the text format.
const DispatchCase kCases[] = {
    {R"({"func":"UnInitCamLib"})", Command::StopPreview, -1, 0, ""},
    {R"({"func":"InitCamLib"})", Command::InitCamLib, 0, 0, ""},
    {R"({"func":"StartPreview","index":2})", Command::StartPreview, 2, 0, ""},
    {R"({"func":"StopPreview","index":1})", Command::StopPreview, 1, 0, ""},
    {R"({"func":"DoCapture","index":1,"filepath":"C:\\a b\\x.jpg"})", Command::DoCapture, 1, 0,
     R"(C:\\a b\\x.jpg)"},
    {R"({"func":"SetAutoCrop","index":0,"flag":1})", Command::SetAutoCrop, 0, 1, ""},
    {R"({"func":"ReadIDCard"})", Command::ReadIDCard, 0, 0, ""},
    {R"({"func":"SetJPGQuality","index":0,"flag":75})", Command::SetJPGQuality, 0, 75, ""},
    {R"({"func":"Cap2HttpServer","index":1,"flag":"http:\/\/127.0.0.1:8080\/up"})",
     Command::Cap2HttpServer, 1, 0, "http://127.0.0.1:8080/up"},
    {R"({"func":"CompareFace","index":1})", Command::CompareFace, 1, 0, ""},
    {R"({"func":"ReadBarcode","index":0})", Command::ReadBarcode, 0, 0, ""},
    {R"({"func":"Image2Base64","index":"/tmp/a.jpg"})", Command::Image2Base64, 0, 0,
     R"("/tmp/a.jpg")"},
    {R"({"func":"GetCamIndexByPID","index":"0C45&6366"})", Command::GetCamIndexByPID, 0, 0,
     R"("0C45&6366")"},
    {R"({"func":"IREADSIEF05"})", Command::IREADSIEF05, 0, 0, ""},
    {R"({"func":"IREADSIEF06"})", Command::IREADSIEF06, 0, 0, ""},
    {R"({"func":"IVERIFYPIN"})", Command::IVERIFYPIN, 0, 0, ""},
    {R"({"func":"ICHANGEPIN"})", Command::ICHANGEPIN, 0, 0, ""},
    {R"({"func":"VideoRotate","index":0,"flag":2})", Command::VideoRotate, 0, 2, ""},
    {R"({"func":"VideoZoom","index":0,"flag":-1})", Command::VideoZoom, 0, -1, ""},
    {R"({"func":"SetDPI","index":0,"flag":300})", Command::SetDPI, 0, 300, ""},
    {R"({"func":"VideoColor","index":1,"flag":2})", Command::VideoColor, 1, 2, ""},
    {R"({"func":"Cap2Base64","index":1})", Command::Cap2Base64, 1, 0, ""},
    {R"({"func":"CleanBorder","index":0,"flag":1})", Command::CleanBorder, 0, 1, ""},
    {R"({"func":"CreatePDF","pdfpath":"a.pdf","imgpath":"b.jpg@"})", Command::CreatePDF, 0, 0, ""},
    // A keyword at offset 0 does not count; keywords are case-sensitive.
    {"InitCamLib", std::nullopt, 0, 0, ""},
    {R"({"func":"initcamlib"})", std::nullopt, 0, 0, ""},
    {"nothing here", std::nullopt, 0, 0, ""},
    // "UnInitCamLib" alone holds "InitCamLib" at offset 2.
    {"UnInitCamLib", Command::InitCamLib, 0, 0, ""},
    // The earliest row wins, also over a keyword in a field value.
    {R"({"func":"DoCapture","index":0,"filepath":"/tmp/StartPreview.jpg"})", Command::StartPreview,
     0, 0, ""},
    // Integer forms.
    {R"({"func":"StartPreview","index": 2})", Command::StartPreview, 2, 0, ""},
    {R"({"func":"StartPreview","index":"2"})", Command::StartPreview, 0, 0, ""},
    {R"({"func":"StartPreview","index":-1})", Command::StartPreview, -1, 0, ""},
    {R"({"func":"StartPreview","index":2,"x":5})", Command::StartPreview, 2, 0, ""},
    {R"({"func":"StartPreview","index":99999999999})", Command::StartPreview, 2147483647, 0, ""},
    {R"({"func":"StartPreview","index":-99999999999})", Command::StartPreview, -2147483648LL, 0,
     ""},
    // An absent field is empty (0), never text from elsewhere.
    {R"({"func":"StartPreview","idx":7})", Command::StartPreview, 0, 0, ""},
    {R"({"func":"DoCapture","index":3})", Command::DoCapture, 0, 0, ""},
    {R"({"func":"Cap2HttpServer","index":3})", Command::Cap2HttpServer, 0, 0, ""},
    {R"({"func":"Image2Base64"})", Command::Image2Base64, 0, 0, ""},
    // Two-field commands: no ',' after index gives 0; a flag runs to '}'.
    {R"({"func":"SetJPGQuality","flag":80,"index":5})", Command::SetJPGQuality, 0, 80, ""},
    {R"({"func":"VideoZoom","index":1,"flag":1,"x":2})", Command::VideoZoom, 1, 1, ""},
    {R"({"func":"Cap2HttpServer","index":0,"flag":"http://h/u","x":"y"})", Command::Cap2HttpServer,
     0, 0, "http://h/u,x:y"},
    // The path keeps inner quotes and escapes; outer quotes go.
    {R"({"func":"DoCapture","index":0,"filepath":""a"b.jpg""})", Command::DoCapture, 0, 0,
     R"(a"b.jpg)"},
};

class DispatchTable : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTable, PostsTheRowsCommand) {
    const DispatchCase& c = GetParam();
    RecordingActions actions;
    server::DispatchRequest(c.request, actions);
    if (!c.command) {
        EXPECT_TRUE(actions.posted.empty());
        return;
    }
    ASSERT_EQ(actions.posted.size(), 1u);
    EXPECT_EQ(actions.posted[0].command, *c.command);
    EXPECT_EQ(actions.posted[0].index, c.index);
    EXPECT_EQ(actions.posted[0].flag, c.flag);
    EXPECT_EQ(actions.posted[0].text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Requests, DispatchTable, testing::ValuesIn(kCases));

}  // namespace

TEST(Dispatcher, ZeroByteEndsTheSearchedText) {
    RecordingActions actions;
    server::DispatchRequest(std::string("{\"func\":\"x\"}\0{\"StartPreview\"}", 29), actions);
    EXPECT_TRUE(actions.posted.empty());
}

TEST(Dispatcher, InitCamLibActivatesPostsAndAcknowledges) {
    RecordingActions actions;
    server::DispatchRequest(R"({"func":"InitCamLib","a":{"b":1}})", actions);
    EXPECT_EQ(actions.events,
              (std::vector<std::string>{"active",
                                        R"(ack:{"func":"InitCamLib","a":{"b":1},"result":"0"})"}));
}

TEST(Dispatcher, UnInitCamLibDoesNotActivate) {
    RecordingActions actions;
    server::DispatchRequest(R"({"func":"UnInitCamLib"})", actions);
    EXPECT_TRUE(actions.events.empty());
}

TEST(Dispatcher, CreatePdfCarriesItsTextsAndStartsTheProgram) {
    RecordingActions actions;
    server::DispatchRequest(
        R"({"func":"CreatePDF","pdfpath":"C:\\o.pdf","imgpath":"a.jpg@b.jpg@"})", actions);
    EXPECT_EQ(actions.events, (std::vector<std::string>{R"(program:"a.jpg@b.jpg@"|"C:\\o.pdf")"}));
    ASSERT_EQ(actions.posted.size(), 1u);
    EXPECT_EQ(actions.posted[0].command, Command::CreatePDF);
    EXPECT_EQ(actions.posted[0].pdfOutput, R"("C:\\o.pdf")");
    EXPECT_EQ(actions.posted[0].pdfImages, R"("a.jpg@b.jpg@")");
}

TEST(Dispatcher, CreatePdfWithImagesFirstCutsAnEmptyPdfPath) {
    RecordingActions actions;
    server::DispatchRequest(R"({"func":"CreatePDF","imgpath":"a@","pdfpath":"o.pdf"})", actions);
    ASSERT_EQ(actions.posted.size(), 1u);
    EXPECT_EQ(actions.posted[0].pdfOutput, "");
    EXPECT_EQ(actions.posted[0].pdfImages, R"("a@","pdfpath":"o.pdf")");
}

// Two CreatePDF requests waiting in the queue each keep their own texts.
TEST(Dispatcher, EachCreatePdfKeepsItsOwnTexts) {
    RecordingActions actions;
    server::DispatchRequest(R"({"func":"CreatePDF","pdfpath":"one.pdf","imgpath":"1.jpg@"})",
                            actions);
    server::DispatchRequest(R"({"func":"CreatePDF","pdfpath":"two.pdf","imgpath":"2.jpg@"})",
                            actions);
    ASSERT_EQ(actions.posted.size(), 2u);
    EXPECT_EQ(actions.posted[0].pdfOutput, R"("one.pdf")");
    EXPECT_EQ(actions.posted[0].pdfImages, R"("1.jpg@")");
    EXPECT_EQ(actions.posted[1].pdfOutput, R"("two.pdf")");
    EXPECT_EQ(actions.posted[1].pdfImages, R"("2.jpg@")");
}

TEST(Dispatcher, StopListeningOnlyForTheExactPayload) {
    for (const std::string& payload :
         {std::string("stop-listening"), std::string(" stop-listening"),
          std::string("stop-listening\n"), std::string("stop-listening\0", 15)}) {
        RecordingActions actions;
        server::DispatchRequest(payload, actions);
        bool stopped = !actions.events.empty() && actions.events.back() == "stop-listening";
        EXPECT_EQ(stopped, payload == "stop-listening") << payload;
    }
}

TEST(Acknowledgement, InsertsBeforeTheLastBraceOrAppends) {
    EXPECT_EQ(server::MakeAcknowledgement(R"({"a":1})"), R"({"a":1,"result":"0"})");
    EXPECT_EQ(server::MakeAcknowledgement(R"({"a":{"b":2}} )"), R"({"a":{"b":2},"result":"0"} )");
    EXPECT_EQ(server::MakeAcknowledgement("xInitCamLib"), R"(xInitCamLib,"result":"0")");
    // A '}' that is the trail byte of a double-byte character is not a brace.
    EXPECT_EQ(server::MakeAcknowledgement("{\xB5}x"), "{\xB5}x,\"result\":\"0\"");
}

TEST(Fields, CutToTheDelimiterAfterTheName) {
    EXPECT_EQ(server::CutField(R"({"index":3,"flag":4})", "index", ','), "3");
    EXPECT_EQ(server::CutField(R"({"index":3,"flag":4})", "flag", '}'), "4");
    EXPECT_EQ(server::CutField(R"({"index":3})", "index", ','), "");
    EXPECT_EQ(server::CutField(R"({"other":3})", "index", '}'), "");
}

TEST(Fields, IntegersConvertLikeStrtolIn32Bits) {
    struct {
        const char* text;
        int value;
    } cases[] = {{"12", 12},
                 {" \t-7x", -7},
                 {"+5", 5},
                 {"\"2\"", 0},
                 {"", 0},
                 {"abc", 0},
                 {"2147483647", 2147483647},
                 {"2147483648", 2147483647},
                 {"-2147483648", -2147483647 - 1},
                 {"-2147483649", -2147483647 - 1}};
    for (const auto& c : cases) EXPECT_EQ(server::ToInt32(c.text), c.value) << c.text;
}

// A destination the sender may not use reaches the handler as an empty text.
TEST(Dispatcher, RefusedUploadPostsAnEmptyDestination) {
    RecordingActions actions;
    actions.allowUploads = false;
    server::DispatchRequest(R"({"func":"Cap2HttpServer","index":1,"flag":"http://10.0.0.5/x"})",
                            actions);
    ASSERT_EQ(actions.posted.size(), 1u);
    EXPECT_EQ(actions.posted[0].command, Command::Cap2HttpServer);
    EXPECT_EQ(actions.posted[0].text, "");
    ASSERT_EQ(actions.events.size(), 1u);
    EXPECT_EQ(actions.events[0], "upload?http://10.0.0.5/x");
}
