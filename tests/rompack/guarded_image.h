// A copy of an image whose last byte lies right before a page without
// access, so that reading one byte past the image faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

class GuardedImage
{
public:
    explicit GuardedImage(const uint8_t *data, size_t size) : size_(size)
    {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        // Rounds the image up to whole pages and adds one page for the guard. With 4096-byte
        // pages, 384 bytes give 4096 + 4096 = 8192, so the image starts 3712 bytes into the
        // mapping; size 0 gives the guard page alone.
        map_size_ = (size + page - 1) / page * page + page;
        void *map =
            mmap(nullptr, map_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED)
            return;
        base_ = static_cast<uint8_t *>(map);
        uint8_t *guard = base_ + map_size_ - page;
        if (mprotect(guard, page, PROT_NONE) != 0) {
            (void)munmap(base_, map_size_);
            // Cleared so that the destructor does not unmap the region a second time. data_ is
            // still null at this point, which is how ok() reports the failure.
            base_ = nullptr;
            return;
        }
        data_ = guard - size;
        if (size > 0)
            memcpy(data_, data, size);
    }
    explicit GuardedImage(const std::vector<uint8_t> &image, size_t size)
        : GuardedImage(image.data(), size)
    {
    }
    ~GuardedImage()
    {
        if (base_ != nullptr)
            (void)munmap(base_, map_size_);
    }
    // A copy would make two objects unmap the same region.
    GuardedImage(const GuardedImage &) = delete;
    GuardedImage &operator=(const GuardedImage &) = delete;

    bool ok() const { return data_ != nullptr; }
    uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t *base_ = nullptr;
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
    size_t map_size_ = 0;
};
