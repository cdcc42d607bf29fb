// The indented XML writer: the declaration, indentation by depth, escaping
// of element content, empty elements and the UTF-8 text.
#include "Service/runtime/XMLWriter.h"

#include <gtest/gtest.h>

namespace {

// Checks the writer's whole output as exact text, so indentation, CRLF line ends and escaping are
// all fixed by the comparison. A null value and an empty one both give the short "<tag/>" form.
// Double quotes are escaped in content while single quotes are not.
TEST(XMLWriterTest, NestedElementsIndentByThreeBlanksAndEscapeTheirContent) {
    XMLWriter writer(u"1.0", u"UTF-8");
    writer.OpenElement(u"queue_list");
    writer.OpenElement(u"queue");
    writer.TextElement(u"name", u"Lab & Office <2> \"A\" 'B'");
    writer.TextElement(u"description", WString());
    writer.TextElement(u"location", nullptr);
    writer.CloseElement(u"queue");
    // The string goes between '<' and "/>" unescaped, which lets it carry an attribute with its
    // quotes.
    writer.EmptyElement(u"server port=\"1\"");
    writer.CloseElement(u"queue_list");
    EXPECT_EQ(Utf16ToUtf8(writer.GetText()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
              "<queue_list>\r\n"
              "   <queue>\r\n"
              "      <name>Lab &amp; Office &lt;2&gt; &quot;A&quot; 'B'</name>\r\n"
              "      <description/>\r\n"
              "      <location/>\r\n"
              "   </queue>\r\n"
              "   <server port=\"1\"/>\r\n"
              "</queue_list>\r\n");
}

TEST(XMLWriterTest, TextGivenAsItIsHasNoDeclarationAndTheUTF8TextCarriesNonASCII) {
    XMLWriter writer(u"vol=X\tCaf\u00e9\n");
    std::string text;
    writer.GetUTF8Text(&text);
    EXPECT_EQ(text, "vol=X\tCaf\xc3\xa9\n");
    XMLWriter open(u"1.0", u"UTF-8");
    // With false no line break follows the opening tag, yet the next element is still indented by
    // its depth, hence the three blanks after "<a>".
    open.OpenElement(u"a", false);
    open.TextElement(u"b", u"x");
    EXPECT_EQ(Utf16ToUtf8(open.GetText()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<a>   <b>x</b>\r\n");
}

}  // namespace
