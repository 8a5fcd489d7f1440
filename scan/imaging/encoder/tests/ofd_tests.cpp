// The OFD package, batches made through PDF_AddPage and finished with
// OFD_Finish: the zip checked with unzip, every XML file with xmllint, and
// the document's structure followed from OFD.xml down to the page images.
#include <clocale>
#include <filesystem>
#include <set>
#include <sstream>

#include "encoder_support.h"

namespace encoder_test {
namespace {

namespace fs = std::filesystem;

// The same folder into which EncoderTest::SetUp copies the encoder, so the zip library ends up
// beside it.
const std::u16string kProgram = u"C:\\Program Files (x86)\\TESSARO\\T7415";

// Empty lines are dropped, so the newline that ends a command's output adds no element to a
// compared list.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

class OfdTest : public EncoderTest {
 protected:
  void SetUp() override {
    // The base SetUp has already loaded the encoder when the zip library is copied in, so the
    // encoder cannot depend on finding it at load time.
    EncoderTest::SetUp();
    install_zip(kProgram + u"\\zlibwapi.dll");
  }
  // Takes the full Windows path including the file name, and creates the folder, which the x32
  // test needs.
  void install_zip(const std::u16string& where) {
    fs::create_directories(fs::path(host(where)).parent_path());
    fs::copy_file(ZLIBWAPI_DLL, host(where), fs::copy_options::overwrite_existing);
  }

  // A batch through PDF_AddPage; `bytes` receives each page's JPEG as the package must hold it.
  void batch(PageFileList& list, const std::vector<PageShape>& shapes, std::vector<std::string>* bytes = nullptr) {
    int n = 0;
    for (const PageShape& s : shapes) {
      APP page;
      fill_page(page, s);
      CString name;
      // Numbers start at 1 for each batch, because n is local to the call.
      EXPECT_EQ(e.PDF_AddPage(&page, &name, ++n), 1);
      list.AddTail(name);
      // Read straight after the save, since a later OFD_Finish deletes the file.
      if (bytes) bytes->push_back(read_file(host(std::u16string(name.GetString()))));
    }
  }
  static std::string file_name(const CString& path) {
    std::string s = winp::u16_to_utf8(std::u16string(path.GetString()));
    // The part after the last backslash. Without one, rfind gives npos, and npos + 1 wraps to 0,
    // so the whole string is returned.
    return s.substr(s.rfind('\\') + 1);
  }

  std::string xpath(const std::string& file, const std::string& expression) {
    int status = 0;
    // The expression sits inside single quotes for the shell, so it must use double quotes itself.
    // The callers match with local-name() because the elements carry the ofd: prefix, and a plain
    // element name would find nothing.
    std::string value = run("xmllint --xpath '" + expression + "' '" + file + "'", &status);
    EXPECT_EQ(status, 0) << expression << ": " << value;
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  // The package unpacked after unzip -t and xmllint passed on it; its folder.
  std::string unpack(const std::string& package) {
    int status = 0;
    std::string test = run("unzip -t '" + package + "'", &status);
    EXPECT_EQ(status, 0) << test;
    const std::string dir = work_dir() + "/ofd";
    // Emptied first, so that files from a package unpacked earlier in the test cannot pass for
    // part of this one.
    fs::remove_all(dir);
    fs::create_directories(dir);
    run("unzip -q '" + package + "' -d '" + dir + "'", &status);
    EXPECT_EQ(status, 0);
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.path().extension() == ".xml") {
        std::string lint = run("xmllint --noout '" + entry.path().string() + "'", &status);
        EXPECT_EQ(status, 0) << entry.path() << ": " << lint;
        const std::string text = read_file(entry.path().string());
        // The root element must follow the declaration directly, with no line break between them.
        EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><ofd:", 0), 0u) << entry.path();
        EXPECT_NE(text.back(), '\n') << entry.path();
      }
    return dir;
  }
};

TEST_F(OfdTest, TwoA4PagesMakeTheDocumentDescribed) {
  std::vector<std::string> jpegs;
  PageFileList list;
    // 2480 x 3508 pixels at 300 dpi is an A4 sheet. Seed 1 gives the second page other pixels, so
    // exchanged images would be noticed in the byte comparison below.
    batch(list, {{2480, 3508, 8, 300}, {2480, 3508, 8, 300, 0, 1}}, &jpegs);
  const std::string names[2] = {file_name(list.GetHead()), file_name(list.GetTail())};
  ASSERT_EQ(e.OFD_Finish(&list, 0, 0, 300, 0, out("scan.ofd").c_str()), 1);
  for (POSITION pos = list.GetHeadPosition(); pos;)
    EXPECT_FALSE(exists(host(std::u16string(list.GetNext(pos).GetString())))) << "the batch's JPEGs are deleted";

  const std::string package = out_host("scan.ofd");
  int status = 0;
  // The exact sequence of entries, folders included; OFD.xml comes last.
  const std::vector<std::string> order = {"Doc_0/",
                                          "Doc_0/Document.xml",
                                          "Doc_0/DocumentRes.xml",
                                          "Doc_0/Pages/",
                                          "Doc_0/Pages/Page_0/",
                                          "Doc_0/Pages/Page_0/Content.xml",
                                          "Doc_0/Pages/Page_1/",
                                          "Doc_0/Pages/Page_1/Content.xml",
                                          "Doc_0/Res/",
                                          "Doc_0/Res/" + names[0],
                                          "Doc_0/Res/" + names[1],
                                          "OFD.xml"};
  EXPECT_EQ(lines(run("unzip -Z1 '" + package + "'", &status)), order);
  // A real date: an all-zero one lists as 1980 with day 0.
  std::string listing = run("unzip -l '" + package + "'", &status);
  EXPECT_EQ(listing.find("1980"), std::string::npos) << listing;
  // Twelve matches for the twelve entries listed above, so the folder entries are marked as
  // deflated too.
  EXPECT_EQ(run("zipinfo -v '" + package + "' | grep -c 'compression method:.*deflated'", &status), "12\n");

  const std::string dir = unpack(package);
  // OFD.xml leads to Document.xml.
  const std::string root = xpath(dir + "/OFD.xml", "string(//*[local-name()=\"DocRoot\"])");
  ASSERT_EQ(root, "Doc_0/Document.xml");
  const std::string doc = dir + "/" + root, doc_dir = dir + "/Doc_0";
  EXPECT_EQ(xpath(doc, "string(//*[local-name()=\"PhysicalBox\"])"), "0 0 210 297");
  const int max_id = std::stoi(xpath(doc, "string(//*[local-name()=\"MaxUnitID\"])"));
  // Two pages use eight IDs: two images, two pages, two layers and two image objects.
  EXPECT_EQ(max_id, 8);
  const std::string res = doc_dir + "/" + xpath(doc, "string(//*[local-name()=\"DocumentRes\"])");
  std::set<int> ids;
  // Checks each ID as it is read: it must be new in the document and no larger than the declared
  // maximum.
  auto id = [&](const std::string& text) {
    const int v = std::stoi(text);
    EXPECT_TRUE(ids.insert(v).second) << "id " << v << " given twice";
    EXPECT_LE(v, max_id);
    return v;
  };
  for (int k = 1; k <= 2; ++k) {
    const std::string media = "//*[local-name()=\"MultiMedia\"][" + std::to_string(k) + "]";
    // Images take the IDs 1 and 2. The pages follow with 3 and 4, then each page's layer and image
    // object as a pair: 5 and 6, 7 and 8.
    EXPECT_EQ(id(xpath(res, "string(" + media + "/@ID)")), k);
    const std::string file = xpath(res, "string(" + media + "/*[local-name()=\"MediaFile\"])");
    EXPECT_EQ(file, names[k - 1]);
    const std::string base = xpath(res, "string(/*/@BaseLoc)");
    EXPECT_EQ(read_file(doc_dir + "/" + base + "/" + file), jpegs[size_t(k - 1)]) << "the batch's JPEG, byte for byte";
  }
  for (int j = 1; j <= 2; ++j) {
    SCOPED_TRACE(j);
    const std::string page = "//*[local-name()=\"Page\"][" + std::to_string(j) + "]";
    EXPECT_EQ(id(xpath(doc, "string(" + page + "/@ID)")), 2 + j);
    const std::string content = doc_dir + "/" + xpath(doc, "string(" + page + "/@BaseLoc)");
    ASSERT_TRUE(fs::exists(content)) << content;
    // 2480 * 25.4 / 300 is 209.97333 mm. The height is 297.010667 exactly, but its nearest
    // single-precision value is about 297.01068, which explains the last digit. The document's own
    // box above holds whole millimetres instead.
    EXPECT_EQ(xpath(content, "string(//*[local-name()=\"Area\"]/*[local-name()=\"PhysicalBox\"])"),
              "0 0 209.97333 297.01068");
    EXPECT_EQ(id(xpath(content, "string(//*[local-name()=\"Layer\"]/@ID)")), 3 + 2 * j);
    const std::string image = "//*[local-name()=\"ImageObject\"]";
    EXPECT_EQ(id(xpath(content, "string(" + image + "/@ID)")), 4 + 2 * j);
    // The matrix scales a unit square to the full page with no offset, so the image fills the
    // boundary checked next.
    EXPECT_EQ(xpath(content, "string(" + image + "/@CTM)"), "209.97333 0 0 297.01068 0 0");
    EXPECT_EQ(xpath(content, "string(" + image + "/@Boundary)"), "0 0 209.97333 297.01068");
    const std::string resource = xpath(content, "string(" + image + "/@ResourceID)");
    EXPECT_EQ(resource, std::to_string(j));
    // Exactly one resource must answer to the ID: none would leave the page blank, two would make
    // it ambiguous.
    EXPECT_EQ(xpath(res, "count(//*[local-name()=\"MultiMedia\"][@ID=\"" + resource + "\"])"), "1");
  }
  // With eight distinct IDs and none above 8, the numbering has no gaps.
  EXPECT_EQ(ids.size(), 8u);
}

TEST_F(OfdTest, TheTargetIsReplacedWholeOrLeftAsItWas) {
  write_file(out_host("scan.ofd"), "an earlier package");
  {
    PageFileList list;
    batch(list, {{64, 48, 24, 200}});
    // The target already holds text that is no zip, so a good unzip test afterwards shows that it
    // was replaced and not added to.
    ASSERT_EQ(e.OFD_Finish(&list, 0, 0, 200, 0, out("scan.ofd").c_str()), 1);
    int status = 0;
    run("unzip -t '" + out_host("scan.ofd") + "'", &status);
    EXPECT_EQ(status, 0);
  }
  {
    PageFileList list;
    batch(list, {{64, 48, 24, 200}});
    EXPECT_EQ(e.OFD_Finish(&list, 0, 0, 200, 0, u"C:\\missing\\scan.ofd"), 0);
    EXPECT_FALSE(exists(host(u"C:\\missing\\scan.ofd")));
    // The batch's JPEG is deleted although the package could not be written, so the caller cannot
    // try again with the same list.
    EXPECT_FALSE(exists(host(std::u16string(list.GetHead().GetString()))));
  }
  {
    // A resolution that would divide by zero, then no list at all.
    write_file(out_host("keep.ofd"), "kept");
    PageFileList list;
    batch(list, {{64, 48, 24, 200}});
    EXPECT_EQ(e.OFD_Finish(&list, 0, 0, 0, 0, out("keep.ofd").c_str()), 0);
    EXPECT_EQ(e.OFD_Finish(nullptr, 0, 0, 200, 0, out("keep.ofd").c_str()), 0);
    EXPECT_EQ(read_file(out_host("keep.ofd")), "kept");
  }
  // The listing covers the whole output folder, so a leftover shows whatever its name is.
  EXPECT_EQ(lines(run("ls '" + host(u"C:\\out") + "'")), (std::vector<std::string>{"keep.ofd", "scan.ofd"}))
      << "no work file is left beside the target";
}

TEST_F(OfdTest, TheZipLibraryIsTakenFromTheEncodersFolderOrItsX32Folder) {
  // Removes the copy that SetUp installed, leaving no zip library in either folder.
  fs::remove(host(kProgram + u"\\zlibwapi.dll"));
  {
    PageFileList list;
    batch(list, {{64, 48, 8, 300}});
    EXPECT_EQ(e.OFD_Finish(&list, 0, 0, 300, 0, out("none.ofd").c_str()), 0);
    EXPECT_FALSE(exists(out_host("none.ofd")));
    const std::string jpeg = host(std::u16string(list.GetHead().GetString()));
    EXPECT_TRUE(exists(jpeg)) << "without the zip library the JPEGs stay";
    // Removed by hand because the failed call kept it, and TearDown expects an empty temporary
    // folder.
    fs::remove(jpeg);
  }
  // The encoder stays loaded from the failed attempt, so this also shows that a library not found
  // once is looked for again.
  install_zip(kProgram + u"\\x32\\zlibwapi.dll");
  PageFileList list;
    batch(list, {{64, 48, 8, 300}});
  EXPECT_EQ(e.OFD_Finish(&list, 0, 0, 300, 0, out("x32.ofd").c_str()), 1);
  int status = 0;
  run("unzip -t '" + out_host("x32.ofd") + "'", &status);
  EXPECT_EQ(status, 0);
}

TEST_F(OfdTest, ListsThatDoNotMatchTheRecordedPagesAreRefused) {
  struct Case {
    const char* what;
    void (*change)(PageFileList&);
  } cases[] = {
      {"a name twice", [](PageFileList& l) { l.AddTail(CString(l.GetHead())); }},
      {"an empty entry", [](PageFileList& l) { l.AddTail(CString()); }},
      {"a file never recorded", [](PageFileList& l) { l.AddTail(CString(u"C:\\out\\stray.jpg")); }},
      {"a name with a slash", [](PageFileList& l) { l.AddTail(CString(u"C:\\out\\a/../stray.jpg")); }},
      {"an empty list", [](PageFileList& l) { l.RemoveAll(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file really exists, so the refusal must come from its not being a recorded page and not
    // from a failed read.
    write_file(out_host("stray.jpg"), "not a page");
    PageFileList list;
    batch(list, {{64, 48, 8, 300}, {64, 48, 8, 300, 0, 1}});
    // Both paths are taken before the change, because one of the cases empties the list.
    const std::string first = host(std::u16string(list.GetHead().GetString()));
    const std::string second = host(std::u16string(list.GetTail().GetString()));
    c.change(list);
    EXPECT_EQ(e.OFD_Finish(&list, 0, 0, 300, 0, out("bad.ofd").c_str()), 0);
    EXPECT_FALSE(exists(out_host("bad.ofd")));
    // Cleans up whichever files the refused call left; removing one that is already gone is no
    // error.
    fs::remove(first);
    fs::remove(second);
  }
}

TEST_F(OfdTest, PagesKeepTheirSizesWhenTheListIsReordered) {
  PageFileList list;
    batch(list, {{600, 300, 8, 300}, {300, 900, 8, 300, 0, 1}});
  PageFileList reordered;
  // The list order sets the page order, while each size must follow its own file and not its
  // position.
  reordered.AddTail(list.GetTail());
  reordered.AddTail(list.GetHead());
  ASSERT_EQ(e.OFD_Finish(&reordered, 0, 0, 300, 0, out("turned.ofd").c_str()), 1);
  const std::string dir = unpack(out_host("turned.ofd"));
  const std::string box = "string(//*[local-name()=\"Area\"]/*[local-name()=\"PhysicalBox\"])";
  // 300 x 900 pixels at 300 dpi are 1 x 3 inches, or 25.4 x 76.2 mm. This page was recorded second
  // but is listed first.
  EXPECT_EQ(xpath(dir + "/Doc_0/Pages/Page_0/Content.xml", box), "0 0 25.40000 76.20000");
  EXPECT_EQ(xpath(dir + "/Doc_0/Pages/Page_1/Content.xml", box), "0 0 50.80000 25.40000");

  // The same for the one-image-per-page PDF.
  PageFileList pdf;
    batch(pdf, {{600, 300, 8, 300}, {300, 900, 8, 300, 0, 1}});
  PageFileList turned;
  turned.AddTail(pdf.GetTail());
  turned.AddTail(pdf.GetHead());
  // The call names a single size, 600 x 300, yet the page of 300 x 900 must keep its own.
  ASSERT_EQ(e.PDF_Finish(&turned, 600, 300, 300, 8, out("turned.pdf").c_str()), 1);
  int status = 0;
  std::string raw = run("pdfinfo -f 1 -l 2 '" + out_host("turned.pdf") + "'", &status), info;
  // pdfinfo pads its columns with spaces; runs are cut to one so that the searches below do not
  // depend on the alignment.
  for (char c : raw)
    if (!(c == ' ' && !info.empty() && info.back() == ' ')) info += c;
  // 300 pixels at 300 dpi are one inch, or 72 points, and 900 pixels are 216.
  EXPECT_NE(info.find("Page 1 size: 72 x 216 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Page 2 size: 144 x 72 pts"), std::string::npos) << info;
}

TEST_F(OfdTest, NumbersKeepTheirPointInAGermanLocale) {
  std::string locales = root() + "/locales";
  fs::create_directories(locales);
  int status = 0;
  std::string made = run("localedef -i de_DE -f UTF-8 '" + locales + "/de_DE.UTF-8'", &status);
  ::setenv("LOCPATH", locales.c_str(), 1);
  // LOCPATH makes the C library look in the folder where the locale was just built, and is cleared
  // right after the call.
  const char* set = std::setlocale(LC_ALL, "de_DE.UTF-8");
  ::unsetenv("LOCPATH");
  if (set == nullptr) GTEST_SKIP() << "no German locale could be made here: " << made;
  char sample[16];
  std::snprintf(sample, sizeof sample, "%0.5f", 1.5);
  // Proves that printf writes a decimal comma at this point. Without that, the test would pass
  // even if the encoder followed the locale.
  EXPECT_STREQ(sample, "1,50000") << "the locale is in force";
  PageFileList list;
    batch(list, {{2480, 60, 8, 300}});
  // The result is kept and the C locale restored before it is asserted, since a failing ASSERT
  // returns at once and would leave the German locale to later tests.
  const int result = e.OFD_Finish(&list, 0, 0, 300, 0, out("de.ofd").c_str());
  std::setlocale(LC_ALL, "C");
  ASSERT_EQ(result, 1);
  const std::string dir = unpack(out_host("de.ofd"));
  // 60 rows at 300 dpi are 60 * 25.4 / 300 = 5.08 mm, written with a point and five decimals.
  EXPECT_EQ(xpath(dir + "/Doc_0/Pages/Page_0/Content.xml", "string(//*[local-name()=\"ImageObject\"]/@CTM)"),
            "209.97333 0 0 5.08000 0 0");
}

}  // namespace
}  // namespace encoder_test
