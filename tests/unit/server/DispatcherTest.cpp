// The request text: keyword order, the fields of each request, the
// acknowledgement and stop-listening.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/Commands.h"
#include "server/Dispatcher.h"

namespace {

class RecordingActions : public RequestActions {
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
    UINT message;  // 0: nothing posted
    int index;
    int flag;
    const char* text;
};

// One row per command, then the edge cases of the text format.
const DispatchCase kCases[] = {
    {R"({"func":"UnInitCamLib"})", WM_CMD_STOP_PREVIEW, -1, 0, ""},
    {R"({"func":"InitCamLib"})", WM_CMD_INIT_CAM_LIB, 0, 0, ""},
    {R"({"func":"StartPreview","index":2})", WM_CMD_START_PREVIEW, 2, 0, ""},
    {R"({"func":"StopPreview","index":1})", WM_CMD_STOP_PREVIEW, 1, 0, ""},
    {R"({"func":"DoCapture","index":1,"filepath":"C:\\a b\\x.jpg"})", WM_CMD_DO_CAPTURE, 1, 0,
     R"(C:\\a b\\x.jpg)"},
    {R"({"func":"SetAutoCrop","index":0,"flag":1})", WM_CMD_SET_AUTO_CROP, 0, 1, ""},
    {R"({"func":"ReadIDCard"})", WM_CMD_READ_ID_CARD, 0, 0, ""},
    {R"({"func":"SetJPGQuality","index":0,"flag":75})", WM_CMD_SET_JPG_QUALITY, 0, 75, ""},
    {R"({"func":"Cap2HttpServer","index":1,"flag":"http:\/\/127.0.0.1:8080\/up"})",
     WM_CMD_CAP2_HTTP_SERVER, 1, 0, "http://127.0.0.1:8080/up"},
    {R"({"func":"CompareFace","index":1})", WM_CMD_COMPARE_FACE, 1, 0, ""},
    {R"({"func":"ReadBarcode","index":0})", WM_CMD_READ_BARCODE, 0, 0, ""},
    {R"({"func":"Image2Base64","index":"/tmp/a.jpg"})", WM_CMD_IMAGE2_BASE64, 0, 0,
     R"("/tmp/a.jpg")"},
    {R"({"func":"GetCamIndexByPID","index":"0C45&6366"})", WM_CMD_GET_CAM_INDEX_BY_PID, 0, 0,
     R"("0C45&6366")"},
    {R"({"func":"IREADSIEF05"})", WM_CMD_IREADSIEF05, 0, 0, ""},
    {R"({"func":"IREADSIEF06"})", WM_CMD_IREADSIEF06, 0, 0, ""},
    {R"({"func":"IVERIFYPIN"})", WM_CMD_IVERIFYPIN, 0, 0, ""},
    {R"({"func":"ICHANGEPIN"})", WM_CMD_ICHANGEPIN, 0, 0, ""},
    {R"({"func":"VideoRotate","index":0,"flag":2})", WM_CMD_VIDEO_ROTATE, 0, 2, ""},
    {R"({"func":"VideoZoom","index":0,"flag":-1})", WM_CMD_VIDEO_ZOOM, 0, -1, ""},
    {R"({"func":"SetDPI","index":0,"flag":300})", WM_CMD_SET_DPI, 0, 300, ""},
    {R"({"func":"VideoColor","index":1,"flag":2})", WM_CMD_VIDEO_COLOR, 1, 2, ""},
    {R"({"func":"Cap2Base64","index":1})", WM_CMD_CAP2_BASE64, 1, 0, ""},
    {R"({"func":"CleanBorder","index":0,"flag":1})", WM_CMD_CLEAN_BORDER, 0, 1, ""},
    {R"({"func":"CreatePDF","pdfpath":"a.pdf","imgpath":"b.jpg@"})", WM_CMD_CREATE_PDF, 0, 0, ""},
    // A keyword at offset 0 does not count; keywords are case-sensitive.
    {"InitCamLib", 0, 0, 0, ""},
    {R"({"func":"initcamlib"})", 0, 0, 0, ""},
    {"nothing here", 0, 0, 0, ""},
    // "UnInitCamLib" alone holds "InitCamLib" at offset 2.
    {"UnInitCamLib", WM_CMD_INIT_CAM_LIB, 0, 0, ""},
    // The earliest row wins, also over a keyword in a field value.
    {R"({"func":"DoCapture","index":0,"filepath":"/tmp/StartPreview.jpg"})", WM_CMD_START_PREVIEW,
     0, 0, ""},
    // Integer forms.
    {R"({"func":"StartPreview","index": 2})", WM_CMD_START_PREVIEW, 2, 0, ""},
    {R"({"func":"StartPreview","index":"2"})", WM_CMD_START_PREVIEW, 0, 0, ""},
    {R"({"func":"StartPreview","index":-1})", WM_CMD_START_PREVIEW, -1, 0, ""},
    {R"({"func":"StartPreview","index":2,"x":5})", WM_CMD_START_PREVIEW, 2, 0, ""},
    {R"({"func":"StartPreview","index":99999999999})", WM_CMD_START_PREVIEW, 2147483647, 0, ""},
    {R"({"func":"StartPreview","index":-99999999999})", WM_CMD_START_PREVIEW, -2147483648LL, 0, ""},
    // An absent field is empty (0), never text from elsewhere.
    {R"({"func":"StartPreview","idx":7})", WM_CMD_START_PREVIEW, 0, 0, ""},
    {R"({"func":"DoCapture","index":3})", WM_CMD_DO_CAPTURE, 0, 0, ""},
    {R"({"func":"Cap2HttpServer","index":3})", WM_CMD_CAP2_HTTP_SERVER, 0, 0, ""},
    {R"({"func":"Image2Base64"})", WM_CMD_IMAGE2_BASE64, 0, 0, ""},
    // Two-field commands: no ',' after index gives 0; a flag runs to '}'.
    {R"({"func":"SetJPGQuality","flag":80,"index":5})", WM_CMD_SET_JPG_QUALITY, 0, 80, ""},
    {R"({"func":"VideoZoom","index":1,"flag":1,"x":2})", WM_CMD_VIDEO_ZOOM, 1, 1, ""},
    {R"({"func":"Cap2HttpServer","index":0,"flag":"http://h/u","x":"y"})", WM_CMD_CAP2_HTTP_SERVER,
     0, 0, "http://h/u,x:y"},
    // The path keeps inner quotes and escapes; outer quotes go.
    {R"({"func":"DoCapture","index":0,"filepath":""a"b.jpg""})", WM_CMD_DO_CAPTURE, 0, 0,
     R"(a"b.jpg)"},
};

class DispatchTable : public testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTable, PostsTheRowsMessage) {
    const DispatchCase& c = GetParam();
    RecordingActions actions;
    DispatchRequest(c.request, actions);
    if (c.message == 0) {
        EXPECT_TRUE(actions.posted.empty());
        return;
    }
    ASSERT_EQ(actions.posted.size(), 1u);
    EXPECT_EQ(actions.posted[0].message, c.message);
    EXPECT_EQ(actions.posted[0].index, c.index);
    EXPECT_EQ(actions.posted[0].flag, c.flag);
    EXPECT_EQ(actions.posted[0].text, c.text);
}

INSTANTIATE_TEST_SUITE_P(Requests, DispatchTable, testing::ValuesIn(kCases));

}  // namespace

TEST(Dispatcher, ZeroByteEndsTheSearchedText) {
    RecordingActions actions;
    DispatchRequest(std::string("{\"func\":\"x\"}\0{\"StartPreview\"}", 29), actions);
    EXPECT_TRUE(actions.posted.empty());
}

TEST(Dispatcher, InitCamLibActivatesPostsAndAcknowledges) {
    RecordingActions actions;
    DispatchRequest(R"({"func":"InitCamLib","a":{"b":1}})", actions);
    EXPECT_EQ(actions.events,
              (std::vector<std::string>{"active",
                                        R"(ack:{"func":"InitCamLib","a":{"b":1},"result":"0"})"}));
}

TEST(Dispatcher, UnInitCamLibDoesNotActivate) {
    RecordingActions actions;
    DispatchRequest(R"({"func":"UnInitCamLib"})", actions);
    EXPECT_TRUE(actions.events.empty());
}

TEST(Dispatcher, CreatePdfCarriesItsTextsAndStartsTheProgram) {
    RecordingActions actions;
    DispatchRequest(R"({"func":"CreatePDF","pdfpath":"C:\\o.pdf","imgpath":"a.jpg@b.jpg@"})",
                    actions);
    EXPECT_EQ(actions.events, (std::vector<std::string>{R"(program:"a.jpg@b.jpg@"|"C:\\o.pdf")"}));
    ASSERT_EQ(actions.posted.size(), 1u);
    EXPECT_EQ(actions.posted[0].message, WM_CMD_CREATE_PDF);
    EXPECT_EQ(actions.posted[0].pdfOutput, R"("C:\\o.pdf")");
    EXPECT_EQ(actions.posted[0].pdfImages, R"("a.jpg@b.jpg@")");
}

TEST(Dispatcher, CreatePdfWithImagesFirstCutsAnEmptyPdfPath) {
    RecordingActions actions;
    DispatchRequest(R"({"func":"CreatePDF","imgpath":"a@","pdfpath":"o.pdf"})", actions);
    ASSERT_EQ(actions.posted.size(), 1u);
    EXPECT_EQ(actions.posted[0].pdfOutput, "");
    EXPECT_EQ(actions.posted[0].pdfImages, R"("a@","pdfpath":"o.pdf")");
}

// Two CreatePDF requests waiting in the queue each keep their own texts.
TEST(Dispatcher, EachCreatePdfKeepsItsOwnTexts) {
    RecordingActions actions;
    DispatchRequest(R"({"func":"CreatePDF","pdfpath":"one.pdf","imgpath":"1.jpg@"})", actions);
    DispatchRequest(R"({"func":"CreatePDF","pdfpath":"two.pdf","imgpath":"2.jpg@"})", actions);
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
        DispatchRequest(payload, actions);
        bool stopped = !actions.events.empty() && actions.events.back() == "stop-listening";
        EXPECT_EQ(stopped, payload == "stop-listening") << payload;
    }
}

TEST(Acknowledgement, InsertsBeforeTheLastBraceOrAppends) {
    EXPECT_EQ(MakeAcknowledgement(R"({"a":1})"), R"({"a":1,"result":"0"})");
    EXPECT_EQ(MakeAcknowledgement(R"({"a":{"b":2}} )"), R"({"a":{"b":2},"result":"0"} )");
    EXPECT_EQ(MakeAcknowledgement("xInitCamLib"), R"(xInitCamLib,"result":"0")");
    // A '}' that is the trail byte of a double-byte character is not a brace.
    EXPECT_EQ(MakeAcknowledgement("{\xB5}x"), "{\xB5}x,\"result\":\"0\"");
}

TEST(Fields, CutToTheDelimiterAfterTheName) {
    EXPECT_EQ(CutField(R"({"index":3,"flag":4})", "index", ','), "3");
    EXPECT_EQ(CutField(R"({"index":3,"flag":4})", "flag", '}'), "4");
    EXPECT_EQ(CutField(R"({"index":3})", "index", ','), "");
    EXPECT_EQ(CutField(R"({"other":3})", "index", '}'), "");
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
    for (const auto& c : cases) EXPECT_EQ(ToInt32(c.text), c.value) << c.text;
}

// A destination the sender may not use reaches the handler as an empty text.
TEST(Dispatcher, RefusedUploadPostsAnEmptyDestination) {
    RecordingActions actions;
    actions.allowUploads = false;
    DispatchRequest(R"({"func":"Cap2HttpServer","index":1,"flag":"http://10.0.0.5/x"})", actions);
    ASSERT_EQ(actions.posted.size(), 1u);
    EXPECT_EQ(actions.posted[0].message, WM_CMD_CAP2_HTTP_SERVER);
    EXPECT_EQ(actions.posted[0].text, "");
    ASSERT_EQ(actions.events.size(), 1u);
    EXPECT_EQ(actions.events[0], "upload?http://10.0.0.5/x");
}
