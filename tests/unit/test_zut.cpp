/*
 * Table-driven check of zut_parse_ip_v4_with_port, which splits "address:port" text into an
 * address buffer and a port, returning 0 or -1; "10..0.0.1:80" passes with the address copied as
 * written, while leading-zero ports, ports over 65535, bad octets, wrong octet counts and a
 * 120-digit address fail.
 */
#include "zut.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

TEST(ZutParseIpPort, Cases)
{
    struct Case {
        std::string text;
        int rc;
        const char *addr;
        uint16_t port;
    } cases[] = {
        {"10.0.0.1:8080", 0, "10.0.0.1", 8080},
        {"10..0.0.1:80", 0, "10..0.0.1", 80},
        {"1.2.3.4:65535", 0, "1.2.3.4", 65535},
        {"1.2.3.4:0", 0, "1.2.3.4", 0},
        {"10.0.0.1:", -1, nullptr, 0},
        {"10.0.0.1:8a", -1, nullptr, 0},
        {"10.0.0.1:65536", -1, nullptr, 0},
        {"1.2.3.4:4294967297", -1, nullptr, 0},
        {"1.2.3.4:000080", -1, nullptr, 0},
        {"10.0.0.256:80", -1, nullptr, 0},
        {"10.0.1:80", -1, nullptr, 0},
        {"10.0.0.1.1:80", -1, nullptr, 0},
        {"10.0.0.1", -1, nullptr, 0},
        {":80", -1, nullptr, 0},
        {"1.2.3.-4:80", -1, nullptr, 0},
        {std::string(120, '1') + ".1.1.1:1", -1, nullptr, 0},
    };
    for (const auto &c : cases) {
        // Sentinel outputs, compared only when rc is 0, so what a failed parse leaves in them is
        // not tested.
        char addr[64] = "unchanged";
        uint16_t port = 7;
        EXPECT_EQ(zut_parse_ip_v4_with_port(c.text.c_str(), addr, sizeof(addr), &port), c.rc) << c.text;
        if (c.rc == 0) {
            EXPECT_STREQ(addr, c.addr) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}
