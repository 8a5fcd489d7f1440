// The watermark chosen in the driver's document sheet end to end: printdoc --properties plays the
// window layer's steps over DocumentPropertiesW(DM_IN_PROMPT), the job is printed with the DEVMODE
// the sheet gives back, and each sheet is compared with the same page printed without a watermark.
#include "watermark_e2e.h"

namespace {

class WatermarkFromTheSheet : public WatermarkEndToEnd {
 protected:
  // The document's first two pages.
  std::string two_pages() {
    const std::string path = dir_ + "/two.pdf";
    Outcome r = run("qpdf '" + dir_ + "/document.pdf' --pages '" + dir_ + "/document.pdf' 1-2 -- '" + path + "'");
    EXPECT_EQ(r.status, 0) << r.output;
    return "'" + path + "'";
  }
  std::string steps(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }
};

// "Confidential" chosen on the watermark page and OK (the demo's steps): on both queues each of
// the two sheets gains ink centred on the page and rising at 45 degrees, and keeps all its black.
// With "first page only" ticked on the page as well, page 2 prints as it does unmarked.
TEST_F(WatermarkFromTheSheet, ConfidentialChosenOnThePageMarksThePrintedPages) {
  const std::string doc = two_pages();
  struct Case {
    const char* what;
    std::string steps;
    bool first_only;
  };
  const Case cases[] = {
      {"every page", WATERMARK_STEPS, false},
      {"first page only", steps("first-only.steps", "activate 3\nselect 1145 Confidential\nclick 1195\n"
                                                    "checked 1195 = on\nok\n"),
       true},
  };
  for (const std::string& queue : {kPjlQueue, kZjsQueue}) {
    SCOPED_TRACE(queue);
    set_default(queue, WatermarkRecord{});
    const std::vector<Sheet> plain = print(queue, doc);
    ASSERT_EQ(plain.size(), 2u);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const std::vector<Sheet> marked = print(queue, "--properties '" + c.steps + "' " + doc);
      ASSERT_EQ(marked.size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("page " + std::to_string(i + 1));
        const Sheet &m = marked[i], &o = plain[i];
        ASSERT_EQ(m.w, o.w);
        ASSERT_EQ(m.h, o.h);
        if (i == 1 && c.first_only) {
          EXPECT_TRUE(m == o);
          continue;
        }
        const Ink k = mark_of(m, o);
        ASSERT_GT(k.n, 100000);
        EXPECT_NEAR((k.x0 + k.x1) / 2.0, m.w / 2.0, 0.02 * m.w);
        EXPECT_NEAR((k.y0 + k.y1) / 2.0, m.h / 2.0, 0.02 * m.h);
        EXPECT_NEAR(k.angle, 45.0, 3.0);
        EXPECT_EQ(lost_black(m, o), 0);
        std::printf("%s, %s, page %zu: ink %ld px, box middle (%.0f, %.0f) on %ld x %ld, axis %.2f deg\n",
                    queue.c_str(), c.what, i + 1, k.n, (k.x0 + k.x1) / 2.0, (k.y0 + k.y1) / 2.0, m.w, m.h, k.angle);
      }
    }
  }
}

}  // namespace
