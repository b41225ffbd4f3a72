// The pool of image files for the next PDF, and the PDF made of them with
// libharu: one page per image in pool order, each page the size of its image
// at the image's resolution (200 dpi when the file names none). JPEG files
// are embedded as they are; PNG files and whatever else the image codecs
// read go in as lossless pictures.
//
// \context GUI thread only.
#pragma once

#include <string>
#include <vector>

namespace lumarrow {

// Dots per inch across and down.
struct Resolution {
    double x = 0, y = 0;
};

// The resolution that a JPEG (JFIF header) or PNG (pHYs chunk) file states;
// zero when it states none.
Resolution ImageResolution(const std::vector<unsigned char>& file);

constexpr double kDefaultDpi = 200;

class PdfPool {
  public:
    void Clear() { paths_.clear(); }
    // Appends an image path (quotes around it removed). False for an empty one.
    bool Add(const std::string& path);
    std::size_t size() const { return paths_.size(); }

    // Writes the PDF of the pooled images to `path` and gives the number of
    // pages. Images that cannot be read are left out. Without any page, or
    // when `path` cannot be written, no file is made (nor a part of one) and
    // the result is 0.
    int Create(const std::string& path) const;

  private:
    std::vector<std::string> paths_;
};

}  // namespace lumarrow
