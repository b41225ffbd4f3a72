// Reading barcodes with a camera, and making a PDF from the image list of a
// CreatePDF request.
#include <malloc.h>

#include <cstdint>

#include "commands/Commands.h"
#include "handlers/CommandHandlers.h"
#include "handlers/FileAccess.h"
#include "handlers/ReplyText.h"
#include "res/ReplyTexts.h"
#include "server/Outbound.h"
#include "torvane/common/Cp936.h"
#include "torvane/devices/Lumarrow.h"

namespace handlers {

void CommandHandlers::OnReadBarcode(const commands::Request& request) {
    std::string result = CopyLibraryText(KqReadBarcode(request.index));
    std::string reply =
        commands::ReplyTag(commands::Command::ReadBarcode) + (res::kBarcodeLabel + result);
    server::SendToClient(request, common::Cp936ToUtf8(reply.c_str()));
}

namespace {

// The images of one PDF, each checked and held open, every file once.
class PdfImages {
  public:
    PdfImages(const std::vector<std::string>& folders, const ImageLimits& limits)
        : folders_(folders), limits_(limits) {}

    // Checks one path of the list; a refused path is left out, as the
    // library leaves out an image it cannot read. False when the images
    // together pass the PDF's budget: then no PDF is made at all.
    bool Add(const std::string& path) {
        CheckedFile file = CheckFile(path, FileUse::ReadImage, folders_);
        std::string rule = file.Rule();
        if (rule.empty() && file.Header().IsImage() && file.Header().Pixels() == 0)
            rule = "its size is not in its header";
        if (rule.empty() && file.Header().Pixels() > limits_.maxImagePixels)
            rule =
                "larger than " + std::to_string(limits_.maxImagePixels / 1'000'000) + " megapixels";
        if (!rule.empty()) {
            ReportRefusedFile("CreatePDF", path, rule);
            return true;
        }
        for (const CheckedFile& seen : files_) {
            if (seen.Device() == file.Device() && seen.Inode() == file.Inode()) {
                names_.push_back(seen.LibraryName());  // the library loads it once
                return true;
            }
        }
        // The PDF is built in memory: a JPEG is kept as its file, every
        // other image as its decoded pixels.
        bytes_ += file.Size();
        if (file.Header().kind != common::FileKind::kJpeg) pixels_ += file.Header().Pixels();
        std::string over;
        if (bytes_ > limits_.pdfByteBudget)
            over = std::to_string(limits_.pdfByteBudget >> 20) + " MiB of image files";
        if (pixels_ > limits_.pdfPixelBudget)
            over = std::to_string(limits_.pdfPixelBudget / 1'000'000) +
                   " megapixels of images other than JPEG";
        if (!over.empty()) {
            ReportRefusedFile("CreatePDF", path, "the images pass the budget of " + over);
            return false;
        }
        names_.push_back(file.LibraryName());
        files_.push_back(std::move(file));
        return true;
    }

    const std::vector<std::string>& Names() const { return names_; }

  private:
    const std::vector<std::string>& folders_;
    const ImageLimits& limits_;
    std::vector<CheckedFile> files_;
    std::vector<std::string> names_;
    std::uint64_t pixels_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace

void CommandHandlers::OnCreatePDF(const commands::Request& request) {
    std::vector<std::string> entries;
    SplitString(CollapseBackslashPairs(request.pdfImages), "@", entries);
    if (entries.empty()) return;
    // The quotes of the JSON value stick to the first and last entries; the
    // closing one alone makes an empty last entry, which names nothing.
    std::vector<std::string> paths;
    for (const std::string& entry : entries)
        if (std::string path = PagePath(entry); !path.empty()) paths.push_back(path);
    std::string output = PagePath(CollapseBackslashPairs(request.pdfOutput));
    if (paths.size() > settings_.imageLimits.pdfEntries) {
        ReportRefusedFile(
            "CreatePDF", output,
            "more than " + std::to_string(settings_.imageLimits.pdfEntries) + " images");
        return;
    }
    CheckedFile target = CheckFile(output, FileUse::WritePdf, settings_.allowedFolders);
    if (!target.Allowed()) {
        ReportRefusedFile("CreatePDF", output, target.Rule());
        return;
    }
    PdfImages images(settings_.allowedFolders, settings_.imageLimits);
    for (const std::string& path : paths)
        if (!images.Add(path)) return;
    KqClearPDFPool();
    for (const std::string& name : images.Names()) KqAddPdfImageFile(name.c_str());
    KqCreatePDF(target.LibraryName().c_str());
    if (std::string lost = target.Finish(); !lost.empty())
        ReportRefusedFile("CreatePDF", output, lost);
    // The document was held whole in memory: give it back to the system.
    malloc_trim(0);
}

}  // namespace handlers
