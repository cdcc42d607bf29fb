// The documents the print queues write for the HTTP service: the queue
// list byte for byte (the spooling queue of the example, Direct Print
// hosts with and without a port, queues with validation codes), the
// printer list's PPD hints and ports, the printer information, the
// not-found page and the Bonjour printer texts; names that hold markup
// stay text.
#include "Service/print/queue_documents.h"

#include <gtest/gtest.h>

namespace {

// The shared baseline: publishable, with a PPD file and no validation codes. A test changes just
// the fields it is about. Fields not set here keep their defaults, which the expected documents
// rely on: no description line and serverppdonly 0.
QueueDocumentFacts Spooling(const char16_t* name) {
    QueueDocumentFacts queue;
    queue.mName = name;
    queue.mLocation = u"Floor 2";
    queue.mProduct = "LaserJet 4";
    queue.mPPDFileExists = true;
    queue.mPublishable = true;
    return queue;
}

QueueDocumentFacts DirectPrint(const char16_t* name, const char16_t* host) {
    QueueDocumentFacts queue = Spooling(name);
    // Copied from Spooling as true and cleared here. The queue list must still show a Direct Print
    // queue that is not publishable, whereas the printer list leaves it out.
    queue.mPublishable = false;
    queue.mDirectPrint = true;
    queue.mDirectPrintHost = host;
    queue.mDirectPrintQueue = u"raw";
    return queue;
}

// The common start of the expected queue lists, up to the first queue. Comparisons are exact, so
// the CRLF line ends and the three-space indents count as part of the format.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<queue_list>\r\n"
                          "   <queueListVersion>1.0</queueListVersion>\r\n"
                          "   <minimumClientVersion>2.0.0</minimumClientVersion>\r\n";

TEST(QueueDocumentsTest, TheQueueListWritesSpoolingAndDirectPrintQueues) {
    // With no queues the result is still a complete document: the head followed directly by the
    // closing tag.
    EXPECT_EQ(BuildPrintQueueListXML({}, 515, false), kHead + "</queue_list>\r\n");
    const std::string example = kHead +
                                "   <queue>\r\n"
                                "      <name>Lab &amp; Office</name>\r\n"
                                "      <location>Floor 2</location>\r\n"
                                "      <ppd>LaserJet 4</ppd>\r\n"
                                "      <serverppdonly>0</serverppdonly>\r\n"
                                "      <spooljobs>1</spooljobs>\r\n"
                                "      <LPRPort>515</LPRPort>\r\n"
                                "   </queue>\r\n</queue_list>\r\n";
    // The port argument becomes the LPRPort of a spooling queue, and the ampersand in the name
    // must come out as an entity.
    EXPECT_EQ(BuildPrintQueueListXML({Spooling(u"Lab & Office")}, 515, false), example);

    QueueDocumentFacts described = Spooling(u"Color <A>");
    described.mDescription = u"Caf\u00e9 \"printer\"";
    described.mServerPPDOnly = true;
    // The single byte E9 must be written as the two UTF-8 bytes C3 A9, the same bytes that the
    // UTF-16 description yields for its accented letter.
    described.mProduct = "Caf\xe9 Jet";  // Latin 1, as PPD files are
    const std::string list = BuildPrintQueueListXML(
        {described, DirectPrint(u"Raw", u"10.0.0.9:9100"), DirectPrint(u"Plain", u"10.0.0.9"),
         DirectPrint(u"Hostless", u"")},
        9515, false);
    EXPECT_EQ(list, kHead +
                        "   <queue>\r\n      <name>Color &lt;A&gt;</name>\r\n      <location>Floor 2</location>\r\n"
                        "      <description>Caf\xc3\xa9 &quot;printer&quot;</description>\r\n"
                        "      <ppd>Caf\xc3\xa9 Jet</ppd>\r\n      <serverppdonly>1</serverppdonly>\r\n"
                        "      <spooljobs>1</spooljobs>\r\n      <LPRPort>9515</LPRPort>\r\n   </queue>\r\n"
                        "   <queue>\r\n      <name>Raw</name>\r\n      <location>Floor 2</location>\r\n"
                        "      <ppd>LaserJet 4</ppd>\r\n      <serverppdonly>0</serverppdonly>\r\n"
                        "      <spooljobs>0</spooljobs>\r\n      <destinationIP>10.0.0.9</destinationIP>\r\n"
                        "      <destinationqueue>raw</destinationqueue>\r\n      <LPRPort>9100</LPRPort>\r\n"
                        "   </queue>\r\n"
                        "   <queue>\r\n      <name>Plain</name>\r\n      <location>Floor 2</location>\r\n"
                        "      <ppd>LaserJet 4</ppd>\r\n      <serverppdonly>0</serverppdonly>\r\n"
                        "      <spooljobs>0</spooljobs>\r\n      <destinationIP>10.0.0.9</destinationIP>\r\n"
                        "      <destinationqueue>raw</destinationqueue>\r\n      <LPRPort>515</LPRPort>\r\n"
                        "   </queue>\r\n</queue_list>\r\n");
}

TEST(QueueDocumentsTest, QueuesWithCodesAreListedOnlyForClientsThatSupportAccounting) {
    QueueDocumentFacts coded = Spooling(u"Coded");
    coded.mHasValidationCodes = true;
    QueueDocumentFacts hidden = Spooling(u"Hidden");
    hidden.mPublishable = false;
    // With the last argument false both queues drop out, one for its codes and the other because
    // it is not publishable.
    EXPECT_EQ(BuildPrintQueueListXML({coded, hidden}, 515, false), kHead + "</queue_list>\r\n");
    EXPECT_NE(BuildPrintQueueListXML({coded, hidden}, 515, true).find("<name>Coded</name>"), std::string::npos);
    // Support for accounting brings back the coded queue but does not override mPublishable.
    EXPECT_EQ(BuildPrintQueueListXML({coded, hidden}, 515, true).find("Hidden"), std::string::npos);
    // The printer list does not look at codes.
    EXPECT_NE(BuildPrinterListXML({coded}, 515).find("<name>Coded</name>"), std::string::npos);
}

TEST(QueueDocumentsTest, ThePrinterListAndInformationGiveThePPDOrAHintAndThePort) {
    QueueDocumentFacts missing = Spooling(u"A&B");
    // Without a PPD file the product name moves from the ppd element to ppdhint, escaped in the
    // same way.
    missing.mPPDFileExists = false;
    missing.mProduct = "<Laser>";
    const QueueDocumentFacts direct = DirectPrint(u"Direct", u"10.0.0.9");
    // The direct queue is passed in but has no line in the result. Port 515 is treated as the
    // default and gets no port element. The document ends with an additional empty line.
    EXPECT_EQ(BuildPrinterListXML({Spooling(u"Office"), missing, direct}, 515),
              "<xml>\r\n"
              "<printer><name>Office</name><ppd>LaserJet 4</ppd><serverppdonly>0</serverppdonly></printer>\r\n"
              "<printer><name>A&amp;B</name><ppdhint>&lt;Laser&gt;</ppdhint><serverppdonly>0</serverppdonly>"
              "</printer>\r\n</xml>\r\n\r\n");
    // A port other than 515 is written inside the printer element, after serverppdonly.
    EXPECT_EQ(BuildPrinterListXML({Spooling(u"Office")}, 9515),
              "<xml>\r\n<printer><name>Office</name><ppd>LaserJet 4</ppd><serverppdonly>0</serverppdonly>"
              "<port>9515</port></printer>\r\n</xml>\r\n\r\n");
    // The information for one printer puts serverppdonly before the PPD or hint, the reverse of
    // the printer list, and carries neither name nor port.
    EXPECT_EQ(BuildPrinterInfo(missing), "<serverppdonly>0</serverppdonly>\r\n<ppdhint>&lt;Laser&gt;</ppdhint>\r\n");
    EXPECT_EQ(BuildPrinterInfo(Spooling(u"Office")), "<serverppdonly>0</serverppdonly>\r\n<ppd>LaserJet 4</ppd>\r\n");
    // The argument is a finished header line with its own CRLF. It goes in right after the status
    // line, so text without that CRLF would run into the Connection header.
    EXPECT_EQ(PrinterNotFoundResponse("Server: 5.0\r\n"),
              "HTTP/1.1 404 Resource Not Found\r\nServer: 5.0\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n"
              "<HTML>\r\n<HEAD><TITLE>404 Printer Not Found</TITLE></HEAD>\r\n"
              "<BODY><H1>Printer Not Found</H1>The requested printer is not available on this server.</BODY>\r\n"
              "</HTML>\r\n");
}

TEST(QueueDocumentsTest, TheBonjourPrinterTexts) {
    QueueDocumentFacts queue = Spooling(u"Office");
    // A product of 200 characters is cut to 128. The parentheses of the product text are added
    // after the cut, making it 130 characters long.
    queue.mProduct = std::string(200, 'P');
    EXPECT_EQ(GetBonjourProductText(queue), "(" + std::string(128, 'P') + ")");
    EXPECT_EQ(GetBonjourPrinterTypeText(queue), std::string(128, 'P'));
    // Without a PPD file the product name is not used even though it is set: the product text is
    // empty and the type falls back to a fixed text.
    queue.mPPDFileExists = false;
    EXPECT_EQ(GetBonjourProductText(queue), "");
    EXPECT_EQ(GetBonjourPrinterTypeText(queue), "Quorvant LPR printer");
    // The note is plain text rather than XML, so the ampersand stays as it is.
    EXPECT_EQ(GetBonjourNoteText("192.0.2.5", 515, "Lab & Office"), "Quorvant Printer at 192.0.2.5:515/Lab & Office");
}

}  // namespace
