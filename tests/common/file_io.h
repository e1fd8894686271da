// Whole-file reading and writing for the tests and the test tools.
#ifndef VR_TEST_FILE_IO_H
#define VR_TEST_FILE_IO_H

#include <fstream>
#include <iterator>
#include <string>

namespace vrtest {

// The file's bytes in text; false when it cannot be opened or read.
inline bool read_file(const std::string &path, std::string *text)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return false;
    try {
        text->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure &) {
        return false; // a directory opens, but its read fails by throwing
    }
    return !f.bad();
}

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::string text;
    read_file(path, &text);
    return text;
}

// Replaces the file's content with text (creating it); false when it could
// not be written.
inline bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    f.close();
    return !f.fail();
}

} // namespace vrtest

#endif
