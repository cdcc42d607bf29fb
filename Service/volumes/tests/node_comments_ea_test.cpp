// Finder comments and extended attributes, stored where the file layer
// keeps streams and read back with getfattr: the comment's length limits
// and unchanged modification date, attribute names with a colon, listing
// (hidden server streams, size-only replies, short replies), reading large
// attributes, the Finder info's special rules, and names of the server's
// own streams refused under every spelling.
#include "NodeOpsFixture.h"

#include <sys/stat.h>

namespace {

class NodeCommentsTest : public NodeOpsFixture {
protected:
    void SetUp() override {
        NodeOpsFixture::SetUp();
        MakeFile("item", "data");
        SetTimes("item", 0x12CFF780, 0x14B12B00);
    }

    std::unique_ptr<StCNode> Item(const std::string& path = "item") {
        return Node(path, nullptr, SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
    }

    std::vector<BYTE> Comment() {
        std::vector<BYTE> reply;
        bytes::Writer out(&reply);
        EXPECT_EQ(Item()->GetComment(out), afpNoErr);
        return reply;
    }

    std::string List(DWORD replySize, AFPResult* result, const std::string& path = "item") {
        std::vector<BYTE> reply;
        bytes::Writer out(&reply);
        *result = Item(path)->EAList(out, replySize, 0);
        return std::string(reply.begin(), reply.end());
    }

    AFPResult SetEA(const std::u16string& name, const std::string& value, const std::string& path = "item") {
        return Item(path)->EASet(name, reinterpret_cast<const BYTE*>(value.data()), value.size());
    }

    long DiskMTime(const std::string& path) {
        struct stat st {};
        ::stat(DiskPath(path).c_str(), &st);
        return st.st_mtime;
    }
};

TEST_F(NodeCommentsTest, CommentsKeep199CharactersAndTheModificationDate) {
    const long before = DiskMTime("item");
    std::vector<BYTE> comment = {250};
    for (int i = 0; i < 250; ++i) {
        comment.push_back(static_cast<BYTE>('a' + i % 26));
    }
    comment.back() = 0x8E;  // Mac Roman e-acute, beyond the kept 199 anyway
    comment[1] = 0x8E;
    ASSERT_EQ(Item()->AddComment(comment.data(), comment.size()), afpNoErr);
    EXPECT_EQ(DiskMTime("item"), before);

    // Stored as little-endian UTF-16, 199 characters, no length or terminator.
    const std::optional<std::string> stored = Getfattr("item", "Comments");
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), 398u);
    EXPECT_EQ(stored->substr(0, 4), std::string("\xE9\x00\x62\x00", 4));

    std::vector<BYTE> reply = Comment();
    ASSERT_EQ(reply.size(), 200u);
    EXPECT_EQ(reply[0], 199);
    EXPECT_EQ(reply[1], 0x8E);
    EXPECT_EQ(reply[2], 'b');

    gServerSettings.mServerTruncatesOS9Comments = true;
    reply = Comment();
    EXPECT_EQ(reply[0], 127);
    EXPECT_EQ(reply.size(), 128u);
    gServerSettings.mServerTruncatesOS9Comments = false;

    EXPECT_EQ(Item()->RemoveComment(), afpNoErr);
    EXPECT_FALSE(Getfattr("item", "Comments").has_value());
    std::vector<BYTE> none;
    bytes::Writer out(&none);
    EXPECT_EQ(Item()->GetComment(out), afpItemNotFound);
    EXPECT_EQ(Item()->RemoveComment(), afpItemNotFound);

    // A length byte beyond what the client sent is refused.
    const BYTE shortComment[] = {10, 'a', 'b'};
    EXPECT_EQ(Item()->AddComment(shortComment, sizeof shortComment), afpParmErr);
}

TEST_F(NodeCommentsTest, AttributesAreStreamsAndNamesKeepTheirColons) {
    ASSERT_EQ(SetEA(u"com.example:tag", "red"), afpNoErr);
    // The colon is stored as its private-use form U+F02B.
    EXPECT_EQ(Getfattr("item", "com.example\xEF\x80\xAB" "tag"), "red");
    ASSERT_EQ(SetEA(u"empty", ""), afpNoErr);
    EXPECT_EQ(Getfattr("item", "empty"), "");

    AFPResult result = 0;
    const std::string list = List(1000, &result);
    EXPECT_EQ(result, afpNoErr);
    // Bitmap, total length 22, then the names in the file system's order.
    ASSERT_EQ(list.size(), 28u);
    EXPECT_EQ(list.substr(0, 6), std::string("\0\0\0\0\0\x16", 6));
    const std::string names = list.substr(6);
    EXPECT_TRUE(names == std::string("com.example:tag\0empty\0", 22) ||
                names == std::string("empty\0com.example:tag\0", 22))
        << names;

    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    EXPECT_EQ(Item()->EAGet(u"com.example:tag", out, 100, 0), afpNoErr);
    EXPECT_EQ(std::string(reply.begin(), reply.end()), std::string("\0\0\0\0\0\x03red", 9));

    EXPECT_EQ(Item()->EARemove(u"com.example:tag"), afpNoErr);
    EXPECT_FALSE(Getfattr("item", "com.example\xEF\x80\xAB" "tag").has_value());
    EXPECT_EQ(Item()->EARemove(u"com.example:tag"), afpObjectNotFound);
}

TEST_F(NodeCommentsTest, ListingHidesServerStreamsAndChecksTheReplySize) {
    ASSERT_EQ(SetEA(u"one", "1", ""), afpNoErr);
    AFPResult result = 0;
    // The volume root holds the ID map stream; it is never listed.
    EXPECT_EQ(List(1000, &result, ""), std::string("\0\0\0\0\0\x04one\0", 10));
    EXPECT_EQ(result, afpNoErr);

    ASSERT_EQ(SetEA(u"two", "22"), afpNoErr);
    ASSERT_EQ(SetEA(u"three", "333"), afpNoErr);
    // Size 0 asks for the length alone; a reply too small is a parameter error.
    EXPECT_EQ(List(0, &result), std::string("\0\0\0\0\0\x0A", 6));
    EXPECT_EQ(result, afpNoErr);
    List(5, &result);
    EXPECT_EQ(result, afpParmErr);

    // An attribute over 4096 bytes is not listed, but read by name.
    ASSERT_EQ(SetEA(u"large", std::string(10000, 'x')), afpNoErr);
    EXPECT_EQ(List(0, &result), std::string("\0\0\0\0\0\x0A", 6));
    std::vector<BYTE> reply;
    bytes::Writer out(&reply);
    EXPECT_EQ(Item()->EAGet(u"large", out, 20000, 0), afpNoErr);
    EXPECT_EQ(reply.size(), 10006u);
    gServerSettings.mServerAllowsLargeEABuffers = false;
    reply.clear();
    EXPECT_EQ(Item()->EAGet(u"large", out, 20000, 0), afpParmErr);
    gServerSettings.mServerAllowsLargeEABuffers = true;
    EXPECT_EQ(Item()->EAGet(u"large", out, 9000, 0), afpParmErr);  // does not fit
    reply.clear();
    EXPECT_EQ(Item()->EAGet(u"large", out, 0, 0), afpNoErr);       // the length alone
    EXPECT_EQ(reply, Bytes({0, 0, 0, 0, 0x27, 0x10}));
    EXPECT_EQ(Item()->EAGet(u"missing", out, 100, 0), afpMiscErr);
}

TEST_F(NodeCommentsTest, FinderInfoAndResourceForkAttributes) {
    EXPECT_EQ(SetEA(u"com.apple.FinderInfo", std::string(32, 'f')), afpAccessDenied);
    EXPECT_EQ(Item()->EARemove(u"com.apple.FinderInfo"), afpParmErr);
    ASSERT_EQ(SetEA(u"com.apple.ResourceFork", "rsrc"), afpNoErr);
    AFPResult result = 0;
    EXPECT_EQ(List(1000, &result), std::string("\0\0\0\0\0\x17" "com.apple.ResourceFork\0", 29));
    EXPECT_EQ(Item()->EARemove(u"com.apple.ResourceFork"), afpNoErr);
    EXPECT_FALSE(Getfattr("item", "AFP_Resource").has_value());
}

TEST_F(NodeCommentsTest, NamesOfTheServersOwnStreamsAreRefused) {
    const BYTE comment[] = {4, 'k', 'e', 'e', 'p'};
    ASSERT_EQ(Item()->AddComment(comment, sizeof comment), afpNoErr);
    WriteStream("item", u":TNWAFP_Private", "server");
    const std::optional<std::string> commentBefore = Getfattr("item", "Comments");
    const std::u16string names[] = {
        u"AFP_AfpInfo", u"afp_afpinfo", u"AFP_Resource", u"AFP_RESOURCE", u"Comments", u"cOMMENTS",
        u"Comment\u017F",  // long s: folds to "s"
        u"TNW_JobData", u"tnw_jobdata", u"TNWAFP_Private", u"tnwafp_private", u"TNWAFP_Mapping", u"INDEX_NAME",
        u"index_name2", std::u16string(u"ok\0no", 5), u"",
    };
    for (const std::u16string& name : names) {
        const std::string label = Utf16ToUtf8(name);
        EXPECT_EQ(SetEA(name, "evil"), afpAccessDenied) << label;
        std::vector<BYTE> reply;
        bytes::Writer out(&reply);
        EXPECT_EQ(Item()->EAGet(name, out, 100, 0), afpAccessDenied) << label;
        EXPECT_TRUE(reply.empty()) << label;
        EXPECT_EQ(Item()->EARemove(name), afpAccessDenied) << label;
    }
    EXPECT_EQ(Getfattr("item", "Comments"), commentBefore);
    EXPECT_EQ(Getfattr("item", "TNWAFP_Private"), "server");
    EXPECT_FALSE(Getfattr("item", "AFP_AfpInfo").value_or("").find("evil") != std::string::npos);
    // Nor are they listed.
    AFPResult result = 0;
    EXPECT_EQ(List(1000, &result), std::string("\0\0\0\0\0\0", 6));
}

}  // namespace
