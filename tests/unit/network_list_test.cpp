/*
 * Checks that lists of networks are parsed, printed and matched against addresses. Text entries go
 * through Parse, which yields either a list or an error naming an entry; accepted lists are
 * compared through their printed form and then asked about single addresses. IPv4 addresses in
 * IPv4-mapped IPv6 form run through the tests, because they have to behave as IPv4 on both sides,
 * in the list and in the question.
 */
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "platform/net/network_list.hpp"

namespace {

using platform::net::NetworkList;
using Entries = std::vector<std::string>;

NetworkList MustParse(const Entries& entries)
{
    auto list = NetworkList::Parse(entries);
    // ASSERT_TRUE returns without a value and so cannot be used in a function with a result. A
    // failed parse is recorded here and the test goes on with an empty list.
    EXPECT_TRUE(list.ok()) << list.error().Text();
    return list.ok() ? *list : NetworkList{};
}

TEST(NetworkList, ParsesNetworksAndAddressesIntoTheirNetworks)
{
    struct Case {
        Entries entries;
        const char* text;
    };
    const Case cases[] = {
        {{"10.0.0.0/8"}, "10.0.0.0/8"},
        {{"192.168.1.7/32"}, "192.168.1.7/32"},
        {{"192.168.1.7"}, "192.168.1.7/32"},
        {{"0.0.0.0/0"}, "0.0.0.0/0"},
        {{"10.1.2.3/8"}, "10.0.0.0/8"},
        {{"fd00::/8"}, "fd00::/8"},
        {{"FD12:3456::1/16"}, "fd12::/16"},
        {{"::1/128"}, "::1/128"},
        {{"::1"}, "::1/128"},
        {{"::/0"}, "::/0"},
        // IPv4 networks written in their IPv4-mapped IPv6 form are IPv4 networks.
        {{"::ffff:10.0.0.0/104"}, "10.0.0.0/8"},
        {{"::ffff:192.0.2.7"}, "192.0.2.7/32"},
        {{"::ffff:0:0/96"}, "0.0.0.0/0"},
        {{"::fffe:0:0/96"}, "::fffe:0:0/96"},
        {{"fd00::/8", "10.0.0.0/8", "::1", "192.0.2.7"}, "10.0.0.0/8, 192.0.2.7/32, fd00::/8, ::1/128"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        auto list = NetworkList::Parse(c.entries);
        ASSERT_TRUE(list.ok()) << list.error().Text();
        EXPECT_EQ(list->Text(), c.text);
        EXPECT_EQ(list->Empty(), c.entries.empty()) << c.text;
    }
}

TEST(NetworkList, RejectsTheFirstBadEntryByName)
{
    struct Case {
        // A std::string and not a C string, because one case contains a NUL.
        std::string entry;
        const char* error;
    };
    // An entry has to match as a whole: blanks, quotes, brackets, signs, leading zeros, interface
    // suffixes and a second slash are all refused. Lengths end at 32 for IPv4 and 128 for IPv6, so
    // 33 and 129 are the first ones too long.
    const Case cases[] = {
        {"10.0.0.0/33", R"(invalid network "10.0.0.0/33")"},
        {"::/129", R"(invalid network "::/129")"},
        {"10.0.0.0/", R"(invalid network "10.0.0.0/")"},
        {"10.0.0.0/-1", R"(invalid network "10.0.0.0/-1")"},
        {"10.0.0.0/+8", R"(invalid network "10.0.0.0/+8")"},
        // Read with atoi, this length would wrap round to 8.
        {"10.0.0.0/4294967304", R"(invalid network "10.0.0.0/4294967304")"},
        {"10.0.0.0/08", R"(invalid network "10.0.0.0/08")"},
        {"10.0.0.0/8/8", R"(invalid network "10.0.0.0/8/8")"},
        {"10.0.0/8", R"(invalid network "10.0.0/8")"},
        {"010.0.0.0/8", R"(invalid network "010.0.0.0/8")"},
        {"256.0.0.0/8", R"(invalid network "256.0.0.0/8")"},
        {"1:2:3:4:5:6:7:8:9", R"(invalid network "1:2:3:4:5:6:7:8:9")"},
        {" 10.0.0.0/8", R"(invalid network " 10.0.0.0/8")"},
        {"10.0.0.0/8 ", R"(invalid network "10.0.0.0/8 ")"},
        {"", R"(invalid network "")"},
        {"/8", R"(invalid network "/8")"},
        {"localhost", R"(invalid network "localhost")"},
        {"[::1]", R"(invalid network "[::1]")"},
        {"fe80::1%1", R"(invalid network "fe80::1%1")"},
        {"fe80::%lo/64", R"(invalid network "fe80::%lo/64")"},
        // A NUL would end the text early for the C library; control bytes are escaped in the error.
        {std::string("1.2.3.4\0/8", 10), R"(invalid network "1.2.3.4\x00/8")"},
        {"10.0.0.0/8\n", R"(invalid network "10.0.0.0/8\x0a")"},
        {"\"10.0.0.0/8\"", R"(invalid network "\"10.0.0.0/8\"")"},
    };
    for (const Case& c : cases) {
        const auto alone = NetworkList::Parse({c.entry});
        ASSERT_FALSE(alone.ok()) << c.entry;
        EXPECT_EQ(alone.error().Text(), c.error);
        // Two good entries ahead do not save the list, and the bad one after it must not be the
        // one reported.
        const auto later = NetworkList::Parse({"10.0.0.0/8", "::1", c.entry, "also bad"});
        ASSERT_FALSE(later.ok()) << c.entry;
        EXPECT_EQ(later.error().Text(), c.error);
    }
}

TEST(NetworkList, ContainsTheAddressesOfItsNetworks)
{
    struct Case {
        Entries entries;
        const char* address;
        bool contained;
    };
    const Entries mixed{"10.0.0.0/8", "192.168.1.7/32", "fd00::/8", "::1"};
    const Case cases[] = {
        {mixed, "10.0.0.0", true},
        {mixed, "10.255.255.255", true},
        {mixed, "9.255.255.255", false},
        {mixed, "11.0.0.0", false},
        {mixed, "192.168.1.7", true},
        {mixed, "192.168.1.6", false},
        {mixed, "192.168.1.8", false},
        {mixed, "fd00::1", true},
        {mixed, "fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {mixed, "fe00::", false},
        {mixed, "fcff::1", false},
        {mixed, "::1", true},
        {mixed, "::2", false},
        {mixed, "127.0.0.1", false},
        // IPv4 peers as a dual-stack socket reports them.
        {mixed, "::ffff:10.1.2.3", true},
        {mixed, "::ffff:192.168.1.7", true},
        {mixed, "::ffff:11.0.0.1", false},
        // Only the mapped form stands for an IPv4 address.
        {mixed, "::10.1.2.3", false},
        {mixed, "::ffff:a01:203", true},
        // A link-local peer carries its interface; the networks do not.
        {{"fe80::/10"}, "fe80::1%1", true},
        {{"fe80::/10"}, "febf:ffff::1", true},
        {{"fe80::/10"}, "fec0::1", false},
        {{"10.1.2.3/8"}, "10.200.0.1", true},
        {{"128.0.0.0/1"}, "128.0.0.0", true},
        {{"128.0.0.0/1"}, "255.255.255.255", true},
        {{"128.0.0.0/1"}, "127.255.255.255", false},
        {{"0.0.0.0/0"}, "0.0.0.0", true},
        {{"0.0.0.0/0"}, "255.255.255.255", true},
        {{"0.0.0.0/0"}, "::ffff:1.2.3.4", true},
        {{"0.0.0.0/0"}, "::1", false},
        // "Any IPv6 address" does not take in IPv4 peers, whatever socket they came through.
        {{"::/0"}, "ffff::1", true},
        {{"::/0"}, "10.0.0.1", false},
        {{"::/0"}, "::ffff:10.0.0.1", false},
        {{"::ffff:10.0.0.0/104"}, "10.1.2.3", true},
        {{"::ffff:10.0.0.0/104"}, "::ffff:10.1.2.3", true},
        {{"::ffff:10.0.0.0/104"}, "11.1.2.3", false},
        {{"2001:db8::7/128"}, "2001:db8::7", true},
        {{"2001:db8::7/127"}, "2001:db8::6", true},
        {{"2001:db8::7/128"}, "2001:db8::6", false},
        {{"2001:db8::7/128"}, "2001:db8::8", false},
    };
    for (const Case& c : cases) {
        const NetworkList list = MustParse(c.entries);
        // make_address throws on text it cannot read, so each address in the table has to be well
        // formed.
        EXPECT_EQ(list.Contains(boost::asio::ip::make_address(c.address)), c.contained)
            << c.address << " in " << list.Text();
    }
}

TEST(NetworkList, EmptyListContainsNothing)
{
    const NetworkList list = MustParse({});
    EXPECT_TRUE(list.Empty());
    for (const char* address : {"0.0.0.0", "10.0.0.1", "::", "::1", "::ffff:10.0.0.1"}) {
        EXPECT_FALSE(list.Contains(boost::asio::ip::make_address(address))) << address;
    }
}

} // namespace
