// Bounded text builder for lines written once per packet decision (the
// filter line, the log's own frame): plain appends instead of a format
// interpreter. Cut at the capacity; finish() terminates.
#ifndef VR_TEXT_OUT_H
#define VR_TEXT_OUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

struct text_out {
    char *buf;
    size_t cap;
    size_t len = 0;

    text_out &put(const char *s)
    {
        size_t n = len + 1 < cap ? strnlen(s, cap - len - 1) : 0;
        memcpy(buf + len, s, n);
        len += n;
        return *this;
    }
    text_out &put_u64(uint64_t v)
    {
        char tmp[24];
        size_t n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n && len + 1 < cap)
            buf[len++] = tmp[--n];
        return *this;
    }
    text_out &put_i64(int64_t v)
    {
        if (v < 0) {
            put("-");
            return put_u64(static_cast<uint64_t>(-(v + 1)) + 1);
        }
        return put_u64(static_cast<uint64_t>(v));
    }
    // At least two digits ("%02d" of a non-negative value).
    text_out &put_2(unsigned v)
    {
        if (v < 10)
            put("0");
        return put_u64(v);
    }
    bool full() const
    {
        return cap == 0 || len + 1 >= cap;
    }
    const char *finish()
    {
        buf[cap ? (len < cap ? len : cap - 1) : 0] = '\0';
        return buf;
    }
};

#endif
