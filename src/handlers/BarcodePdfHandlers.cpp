// Reading barcodes with a camera, and making a PDF from the image list of the
// last CreatePDF request.
#include <mutex>

#include "app/TorvaneDlg.h"
#include "handlers/FileAccess.h"
#include "handlers/ReplyText.h"
#include "res/Strings.h"
#include "server/Outbound.h"
#include "server/PdfParams.h"
#include "torvane/common/Cp936.h"
#include "torvane/devices/Lumarrow.h"

LRESULT CTorvaneDlg::OnReadBarcode(WPARAM wParam, LPARAM) {
    std::string result = CopyLibraryText(KqReadBarcode(static_cast<int>(wParam)));
    std::string reply = res::kBarcodeReplyPrefix + result;
    SendToClient(AnsiToUtf8(reply.c_str()));
    return 0;
}

LRESULT CTorvaneDlg::OnCreatePDF(WPARAM, LPARAM) {
    std::string imagePaths, outputPath;
    {
        std::lock_guard<std::mutex> lock(ParamLock);
        imagePaths = PdfImagePaths;
        outputPath = PdfOutputPath;
    }
    std::vector<std::string> images;
    SplitString(CollapseBackslashPairs(imagePaths), "@", images);
    if (images.empty()) return 0;
    // Paths are checked as the library opens them: without surrounding quotes.
    std::string output = CollapseBackslashPairs(outputPath);
    std::string rule = FileRuleBroken(common::WithoutSurroundingQuotes(output), FileUse::WritePdf,
                                      m_allowedFolders);
    if (!rule.empty()) {
        ReportRefusedFile("CreatePDF", output, rule);
        return 0;
    }
    KqClearPDFPool();
    for (const std::string& image : images) {
        rule = FileRuleBroken(common::WithoutSurroundingQuotes(image), FileUse::ReadImage,
                              m_allowedFolders);
        if (rule.empty())
            KqAddPdfImageFile(image.c_str());
        else
            ReportRefusedFile("CreatePDF", image, rule);
    }
    KqCreatePDF(output.c_str());
    return 0;
}
