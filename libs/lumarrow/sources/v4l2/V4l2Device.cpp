/*
 * Wraps one V4L2 capture device file. Every system call goes through calls_ and is retried on
 * interruption. Failures become DeviceError, which carries errno and, for mode setting and stream
 * start, the failing stage, so that Gone and NoBandwidth can tell an unplugged camera from a full
 * bus. Calls run in this order: Open, then enumeration and controls, SetFormat and SetInterval,
 * StartStreaming, then WaitForFrame, DequeueNewest and Requeue. Close, or a new Open, stops
 * streaming and unmaps the buffers first.
 */
#include "sources/v4l2/V4l2Device.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lumarrow {
namespace {

// Sizes tried on cameras that give a range instead of a list.
const Size kCommonSizes[] = {{320, 240},   {640, 480},   {800, 600},   {1024, 768},  {1280, 720},
                             {1280, 960},  {1600, 1200}, {1920, 1080}, {2048, 1536}, {2592, 1944},
                             {3264, 2448}, {3840, 2160}, {4096, 3072}, {4208, 3120}};

std::string Describe(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

DeviceError::DeviceError(const std::string& what, int error, Stage stage)
    : std::runtime_error(Describe(what.c_str(), error)), error_(error), stage_(stage) {}

bool DeviceError::Gone() const {
    // A bus short of bandwidth also reports EIO at STREAMON, so that case and Refused are ruled
    // out before EIO counts as gone.
    if (NoBandwidth() || Refused()) return false;
    return error_ == ENODEV || error_ == ENXIO || error_ == EIO || error_ == ENOENT;
}

bool DeviceError::NoBandwidth() const {
    // Only errors raised with Stage::kStreamOn qualify; ENOSPC or EIO from any other call is not
    // taken for lack of bandwidth.
    return stage_ == Stage::kStreamOn && (error_ == ENOSPC || error_ == EIO);
}

void V4l2Device::Open(const std::string& path) {
    // Reopening first closes the previous descriptor, which also stops its stream and frees its
    // buffers.
    Close();
    const int fd = RetryOnInterrupt(
        [&] { return calls_.Open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) throw DeviceError("cannot open " + path, errno);
    fd_ = fd;
    path_ = path;
    // Counts the buffers the driver flagged as errors since this open.
    errorBuffers_ = 0;
}

void V4l2Device::Close() {
    if (fd_ < 0) return;
    StopStreaming();
    calls_.Close(fd_);
    fd_ = -1;
}

int V4l2Device::Ioctl(unsigned long request, void* arg, const char* what) {
    const int result = RetryOnInterrupt([&] { return calls_.Ioctl(fd_, request, arg); });
    if (result < 0) throw DeviceError(path_ + ": " + what, errno);
    return result;
}

bool V4l2Device::TryIoctl(unsigned long request, void* arg) {
    if (RetryOnInterrupt([&] { return calls_.Ioctl(fd_, request, arg); }) == 0) return true;
    // A camera that went away says so on every call: let that through.
    if (errno == ENODEV || errno == ENXIO || errno == EIO) throw DeviceError(path_, errno);
    return false;
}

v4l2_capability V4l2Device::QueryCapabilities() {
    v4l2_capability caps{};
    Ioctl(VIDIOC_QUERYCAP, &caps, "VIDIOC_QUERYCAP");
    // Without V4L2_CAP_DEVICE_CAPS the driver leaves device_caps unset; copying capabilities into
    // it lets callers read device_caps either way.
    if ((caps.capabilities & V4L2_CAP_DEVICE_CAPS) == 0) caps.device_caps = caps.capabilities;
    return caps;
}

std::vector<Mode> V4l2Device::Modes() {
    std::vector<Mode> modes;
    for (std::uint32_t index = 0;; ++index) {
        v4l2_fmtdesc description{};
        description.index = index;
        description.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (!TryIoctl(VIDIOC_ENUM_FMT, &description)) break;  // EINVAL: no more
        if (Supported(description.pixelformat)) AddSizes(description.pixelformat, modes);
    }
    return modes;
}

void V4l2Device::AddSizes(std::uint32_t fourcc, std::vector<Mode>& out) {
    v4l2_frmsizeenum size{};
    size.index = 0;
    size.pixel_format = fourcc;
    // Index 0 is queried once to learn the enumeration type. A refusal falls back to a single mode
    // at the current format's size.
    if (!TryIoctl(VIDIOC_ENUM_FRAMESIZES, &size)) {
        // No list: the size the driver has now is the one we know.
        v4l2_format current{};
        current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (!TryIoctl(VIDIOC_G_FMT, &current)) return;
        Mode mode{fourcc, current.fmt.pix.width, current.fmt.pix.height, {}};
        AddIntervals(mode);
        out.push_back(mode);
        return;
    }
    if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        for (std::uint32_t index = 0;; ++index) {
            size.index = index;
            // Index 0 was already filled by the first call, so only later indices query again. The
            // list ends at the first refusal or type change.
            if (index > 0 && !TryIoctl(VIDIOC_ENUM_FRAMESIZES, &size)) break;
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
            Mode mode{fourcc, size.discrete.width, size.discrete.height, {}};
            AddIntervals(mode);
            out.push_back(mode);
        }
        return;
    }
    // Stepwise or continuous: the common sizes in the range, and its largest.
    const v4l2_frmsize_stepwise range = size.stepwise;
    // A step of 0 would divide by zero below; treating it as 1 accepts every size in the range.
    const std::uint32_t stepW = std::max<std::uint32_t>(1, range.step_width);
    const std::uint32_t stepH = std::max<std::uint32_t>(1, range.step_height);
    std::vector<Size> sizes;
    for (const Size& s : kCommonSizes)
        if (s.width >= range.min_width && s.width <= range.max_width &&
            s.height >= range.min_height && s.height <= range.max_height &&
            (s.width - range.min_width) % stepW == 0 && (s.height - range.min_height) % stepH == 0)
            sizes.push_back(s);
    // The maximum is added unconditionally, so it appears twice when a kept common size equals it.
    sizes.push_back({range.max_width, range.max_height});
    for (const Size& s : sizes) {
        Mode mode{fourcc, s.width, s.height, {}};
        AddIntervals(mode);
        out.push_back(mode);
    }
}

void V4l2Device::AddIntervals(Mode& mode) {
    v4l2_frmivalenum interval{};
    interval.index = 0;
    interval.pixel_format = mode.fourcc;
    interval.width = mode.width;
    interval.height = mode.height;
    // When the driver refuses, the mode keeps an empty interval list.
    if (!TryIoctl(VIDIOC_ENUM_FRAMEINTERVALS, &interval)) return;  // no rates known
    if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
        for (std::uint32_t index = 0;; ++index) {
            interval.index = index;
            if (index > 0 && !TryIoctl(VIDIOC_ENUM_FRAMEINTERVALS, &interval)) break;
            if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
            mode.intervals.push_back({interval.discrete.numerator, interval.discrete.denominator});
        }
        return;
    }
    // A range: its ends, and 30 and 15 fps when they lie inside it.
    const v4l2_frmival_stepwise range = interval.stepwise;
    // An interval is a frame duration, so the range's minimum is the fastest rate.
    const Fraction fastest{range.min.numerator, range.min.denominator};
    const Fraction slowest{range.max.numerator, range.max.denominator};
    mode.intervals.push_back(fastest);
    // Only rates strictly between the ends are added, as 1/fps. With ends at 60 and 5 fps the list
    // is 1/60, 1/30, 1/15, 1/5.
    for (double fps : {30.0, 15.0})
        if (fps < fastest.Fps() && fps > slowest.Fps())
            mode.intervals.push_back({1, static_cast<std::uint32_t>(fps)});
    mode.intervals.push_back(slowest);
}

PixelFormat V4l2Device::SetFormat(std::uint32_t fourcc, std::uint32_t width, std::uint32_t height) {
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    format.fmt.pix.pixelformat = fourcc;
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    format.fmt.pix.field = V4L2_FIELD_NONE;
    if (RetryOnInterrupt([&] { return calls_.Ioctl(fd_, VIDIOC_S_FMT, &format); }) != 0)
        throw DeviceError(path_ + ": VIDIOC_S_FMT", errno, DeviceError::Stage::kSetMode);
    // The driver may adjust any field, so format_ records what it chose, which can differ from the
    // request.
    format_ = {format.fmt.pix.pixelformat, format.fmt.pix.width, format.fmt.pix.height,
               format.fmt.pix.bytesperline, format.fmt.pix.sizeimage};
    return format_;
}

Fraction V4l2Device::SetInterval(Fraction interval) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // A zero numerator only reads the current interval; failure returns an empty Fraction.
    if (interval.numerator == 0) {
        if (!TryIoctl(VIDIOC_G_PARM, &parm)) return {};
    } else {
        parm.parm.capture.timeperframe = {interval.numerator, interval.denominator};
        if (RetryOnInterrupt([&] { return calls_.Ioctl(fd_, VIDIOC_S_PARM, &parm); }) != 0) {
            // Only a vanished device throws here, tagged as a mode-setting failure.
            if (errno == EIO || errno == ENODEV || errno == ENXIO)
                throw DeviceError(path_ + ": VIDIOC_S_PARM", errno, DeviceError::Stage::kSetMode);
            return {};  // a camera without rate control
        }
    }
    // The driver writes back the interval it actually applied.
    return {parm.parm.capture.timeperframe.numerator, parm.parm.capture.timeperframe.denominator};
}

void V4l2Device::StartStreaming(unsigned count) {
    // Releasing the old buffers first means every call starts from none.
    StopStreaming();
    v4l2_requestbuffers request{};
    request.count = count;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    Ioctl(VIDIOC_REQBUFS, &request, "VIDIOC_REQBUFS");
    // The driver may grant a different count than asked; fewer than two is refused.
    if (request.count < 2) {
        StopStreaming();
        throw DeviceError(path_ + ": too few buffers", ENOMEM);
    }
    buffers_.resize(request.count);
    try {
        for (std::uint32_t index = 0; index < request.count; ++index) {
            v4l2_buffer buffer{};
            buffer.index = index;
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            Ioctl(VIDIOC_QUERYBUF, &buffer, "VIDIOC_QUERYBUF");
            void* address = calls_.Mmap(buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_,
                                        buffer.m.offset);
            if (address == MAP_FAILED) throw DeviceError(path_ + ": mmap", errno);
            // The address and length are kept so StopStreaming can unmap each buffer.
            buffers_[index] = {address, buffer.length};
        }
        for (std::uint32_t index = 0; index < request.count; ++index) Queue(index);
        StreamOn();
    } catch (...) {
        // A failure partway unmaps and frees whatever was mapped before rethrowing, leaving the
        // device without buffers.
        StopStreaming();
        throw;
    }
}

void V4l2Device::StreamOn() {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (RetryOnInterrupt([&] { return calls_.Ioctl(fd_, VIDIOC_STREAMON, &type); }) != 0)
        throw DeviceError(path_ + ": VIDIOC_STREAMON", errno, DeviceError::Stage::kStreamOn);
    streaming_ = true;
}

void V4l2Device::RestartStreaming() {
    if (buffers_.empty()) throw DeviceError(path_ + ": not streaming", EINVAL);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    Ioctl(VIDIOC_STREAMOFF, &type, "VIDIOC_STREAMOFF");  // every buffer comes back
    streaming_ = false;
    // STREAMOFF returns every buffer, so all must be queued again before STREAMON; the mappings
    // are kept.
    for (std::uint32_t index = 0; index < buffers_.size(); ++index) Queue(index);
    StreamOn();
}

bool V4l2Device::QueryControl(std::uint32_t id, ControlInfo& out) {
    v4l2_queryctrl query{};
    query.id = id;
    if (!TryIoctl(VIDIOC_QUERYCTRL, &query)) return false;
    out.id = query.id;
    out.type = query.type;
    out.minimum = query.minimum;
    out.maximum = query.maximum;
    out.step = query.step;
    out.defaultValue = query.default_value;
    out.disabled = (query.flags & V4L2_CTRL_FLAG_DISABLED) != 0;
    out.readOnly = (query.flags & V4L2_CTRL_FLAG_READ_ONLY) != 0;
    // A disabled control counts as absent, though out is still filled.
    return !out.disabled;
}

bool V4l2Device::HasMenuItem(std::uint32_t id, std::int32_t value) {
    // Menu items are queried by index, so a negative value cannot be one.
    if (value < 0) return false;
    v4l2_querymenu item{};
    item.id = id;
    item.index = static_cast<std::uint32_t>(value);
    return TryIoctl(VIDIOC_QUERYMENU, &item);
}

std::int32_t V4l2Device::GetControl(std::uint32_t id) {
    v4l2_control control{id, 0};
    Ioctl(VIDIOC_G_CTRL, &control, "VIDIOC_G_CTRL");
    return control.value;
}

std::int32_t V4l2Device::SetControl(std::uint32_t id, std::int32_t value) {
    v4l2_control control{id, value};
    Ioctl(VIDIOC_S_CTRL, &control, "VIDIOC_S_CTRL");
    return control.value;
}

void V4l2Device::StopStreaming() {
    // Errors are ignored here because this also runs during Close and error cleanup.
    if (fd_ < 0) return;
    if (streaming_) {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        calls_.Ioctl(fd_, VIDIOC_STREAMOFF, &type);
        streaming_ = false;
    }
    if (buffers_.empty()) return;
    for (Mapping& mapping : buffers_)
        if (mapping.address) calls_.Munmap(mapping.address, mapping.length);
    buffers_.clear();
    v4l2_requestbuffers request{};
    request.count = 0;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    // REQBUFS with a count of 0 frees the driver's buffers.
    calls_.Ioctl(fd_, VIDIOC_REQBUFS, &request);
}

V4l2Device::Wait V4l2Device::WaitForFrame(int timeoutMs, int wakeFd) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // A negative wakeFd polls the device alone; otherwise another thread can end the wait through
    // it.
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    const int ready = RetryOnInterrupt([&] { return calls_.Poll(fds, count, timeoutMs); });
    if (ready < 0) throw DeviceError(path_ + ": poll", errno);
    if (ready == 0) return Wait::kTimeout;
    // A wake is reported first, even when a frame is ready too.
    if (count == 2 && (fds[1].revents & POLLIN)) return Wait::kWoken;
    // An error, hang-up or invalid descriptor on the device file is reported as the camera gone.
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Wait::kGone;
    return Wait::kReady;
}

void V4l2Device::Queue(std::uint32_t index) {
    v4l2_buffer buffer{};
    buffer.index = index;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    Ioctl(VIDIOC_QBUF, &buffer, "VIDIOC_QBUF");
}

void V4l2Device::Requeue(std::uint32_t index) { Queue(index); }

bool V4l2Device::DequeueNewest(FilledBuffer& out) {
    bool have = false;
    for (;;) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        if (RetryOnInterrupt([&] { return calls_.Ioctl(fd_, VIDIOC_DQBUF, &buffer); }) != 0) {
            // EAGAIN means the queue is empty, the normal end of the loop.
            if (errno == EAGAIN) return have;
            const int error = errno;
            // errno is saved before Queue can overwrite it, and the held buffer goes back to the
            // driver before the throw.
            if (have) Queue(out.index);
            throw DeviceError(path_ + ": VIDIOC_DQBUF", error);
        }
        if (buffer.index >= buffers_.size()) throw DeviceError(path_ + ": buffer index", EINVAL);
        if (buffer.flags & V4L2_BUF_FLAG_ERROR) {
            // Flagged buffers are counted and queued again straight away, never handed out.
            ++errorBuffers_;
            Queue(buffer.index);
            continue;
        }
        if (have) Queue(out.index);  // an older frame: the newer one wins
        const Mapping& mapping = buffers_[buffer.index];
        out.index = buffer.index;
        out.data = static_cast<const unsigned char*>(mapping.address);
        // bytesused is capped at the mapping's length, so out.size never runs past the mapped
        // memory.
        out.size = std::min<std::size_t>(buffer.bytesused, mapping.length);
        out.sequence = buffer.sequence;
        have = true;
    }
}

}  // namespace lumarrow
