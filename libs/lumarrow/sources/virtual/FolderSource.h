// A folder of JPEG and PNG files, shown in name order, round and round.
// JPEG files are handed on as they are, so that they can reach the video
// callback without being decoded.
#pragma once

#include <time.h>

#include <string>
#include <vector>

#include "sources/Source.h"

namespace lumarrow {

class FolderSource : public FrameSource {
  public:
    explicit FolderSource(std::string folder);

    bool Next(Frame& frame) override;
    void Current(Frame& frame) override;

  private:
    bool Changed();  // the folder changed since the last listing
    void Scan();
    void Load(Frame& frame);

    std::string folder_;
    std::vector<std::string> files_;  // full paths, in name order
    std::size_t position_ = 0;
    bool started_ = false;
    bool listedValid_ = false;  // the listing matches listed_ for sure
    timespec listed_{};         // the folder's modification time at the last listing
};

}  // namespace lumarrow
