// The Wayland clipboard over ext-data-control, which no compositor in this
// distribution offers, against the tests' own compositor: the protocol
// chosen when a compositor offers it alone or beside wlr-data-control,
// and the clipboard's round trip through it in both directions.
#include <gtest/gtest.h>

#include "data_control_compositor.hpp"
#include "services/clipboard/wayland_clipboard.hpp"

namespace corvane {
namespace {

const std::string seat = "wl_seat";
const std::string ext = "ext_data_control_manager_v1";

TEST(ExtDataControl, IsBoundWheneverTheCompositorOffersIt) {
  for (auto offered : {test::DataControlCompositor::Offered{.ext = true, .wlr = false},
                       test::DataControlCompositor::Offered{.ext = true, .wlr = true}}) {
    test::DataControlCompositor compositor(offered);
    ASSERT_TRUE(compositor.started());
    auto clipboard = open_wayland_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error().message;
    EXPECT_EQ(compositor.bound(), (std::vector<std::string>{seat, ext})) << offered.wlr;
    // The compositor answers what was bound: wlr-data-control would have
    // been refused at the first request.
    EXPECT_TRUE((*clipboard)->write_text("x")) << offered.wlr;
  }
}

TEST(ExtDataControl, CarriesTheClipboardBetweenPrograms) {
  test::DataControlCompositor compositor({.ext = true});
  ASSERT_TRUE(compositor.started());
  auto ours = open_wayland_clipboard();
  ASSERT_TRUE(ours) << ours.error().message;
  auto theirs = open_wayland_clipboard();
  ASSERT_TRUE(theirs) << theirs.error().message;

  auto empty = (*ours)->read_text();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ClipboardFailureKind::no_text);

  ASSERT_TRUE((*ours)->write_text("über ext ✓"));
  for (auto* reader : {ours->get(), theirs->get()}) {
    auto read = reader->read_text();
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_EQ(*read, "über ext ✓");
  }

  // Another program taking the clipboard over is what we read next.
  std::string long_text;
  while (long_text.size() < 2 * clipboard_read_limit) long_text += "zeile ✓\n";
  ASSERT_TRUE((*theirs)->write_text(long_text));
  auto read = (*ours)->read_text();
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(*read, long_text.substr(0, clipboard_read_limit));
}

}  // namespace
}  // namespace corvane
