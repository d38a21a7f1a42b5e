// Grid styles, schemes and stylers applied to real grids.
#include "grid/TarvoGridStyle.h"

#include <gtest/gtest.h>

#include "grid/tests/GridFixture.h"

namespace tarvo::testing {
namespace {

class GridStyle : public GridFixture {
 protected:
  // The styler goes first, before the scheme and the grid it was pointed at; each pointer may
  // already be empty when a test has freed it itself.
  void TearDown() override {
    styler.reset();
    scheme.reset();
    grid.reset();
  }
  // Replaces any styler held here with a fresh ownerless one, so the fixture's pointer alone owns
  // it.
  TTarvoGridStyler& MakeStyler() {
    styler.reset(TComponent::Create<TTarvoGridStyler>(nullptr));
    return *styler;
  }
  TComponentPtr<TTarvoGridStyler> styler;
  TComponentPtr<TTarvoGridScheme> scheme;
};

TEST_F(GridStyle, GridColoursWithoutAndWithASchemeAsATable) {
  TTestGrid& g = MakeGrid(200, 100, {50});
  TTarvoGridStyler& s = MakeStyler();
  s.SetTarget(&g);
  using C = TTarvoGridColors;
  // Each row pairs a colour slot with its value without a scheme and with the scheme set below;
  // the scheme values 0x11 to 0x55 all differ, so two slots mixed up would show.
  struct Row {
    C::TSlot slot;
    TColor none, scheme;
  };
  const Row rows[] = {{C::FixedCellBack, clBtnFace, 0x000011},
                      {C::FocusCellBack, clHighlight, 0x000022},
                      {C::FocusCellText, clHighlightText, 0x000033},
                      {C::SelectionBack, clGradientInactiveCaption, 0x000044},
                      {C::SelectionText, clHighlightText, 0x000055}};
  // With no scheme, each slot holds the system colour in the table's first column.
  for (const Row& r : rows) EXPECT_EQ(g.Colors().Get(r.slot), r.none) << r.slot;
  EXPECT_EQ(g.Header().Color(), clBtnFace);
  EXPECT_EQ(g.Header().Font().Color(), clWindowText);
  EXPECT_EQ(g.Color(), clWindow);

  // The fixture holds the scheme, so it outlives the styler until TearDown.
  scheme.reset(TComponent::Create<TTarvoGridScheme>(nullptr));
  TTarvoGridStyles& st = scheme->GridStyles();
  st.SetColor(0x00ABCDEF);
  st.Fixed().SetBackColor(0x000011);
  st.Focus().SetBackColor(0x000022);
  st.Focus().SetForeColor(0x000033);
  st.Current().SetBackColor(0x000044);
  st.Current().SetForeColor(0x000055);
  st.Title().SetBackColor(0x000066);
  st.Title().SetForeColor(0x000077);
  // Setting the scheme applies its entries and grid colour at once; the checks follow with no
  // other call between.
  s.SetScheme(scheme.get());
  for (const Row& r : rows) EXPECT_EQ(g.Colors().Get(r.slot), r.scheme) << r.slot;
  EXPECT_EQ(g.Color(), TColor{0x00ABCDEF});
  // Title's back colour comes from the scheme's entry; the styler's own
  // Title cannot specify one (only its text colour is available).
  EXPECT_EQ(g.Header().Color(), TColor{0x000066});
  // Title offers only a fore colour, so this back colour is not taken and the header stays
  // 0x000066.
  s.GridStyles().Title().SetValue(tcvBackColor, 0x0000FF);
  EXPECT_FALSE(s.GridStyles().Title().HasBackColor());
  EXPECT_EQ(g.Header().Color(), TColor{0x000066});
  s.GridStyles().Title().SetValue(tcvForeColor, 0x000088);
  EXPECT_EQ(g.Header().Font().Color(), TColor{0x000088});
  EXPECT_TRUE(s.GridStyles().Customized());
  // The header font is the grid font in the title colour.
  EXPECT_EQ(g.Header().Font().Name(), g.Font().Name());
  EXPECT_EQ(g.Header().Font().Size(), g.Font().Size());
  // A size set on the scheme's font reaches the grid font and the header font, while the header
  // keeps the styler's title colour 0x000088.
  st.Font().SetSize(14);
  EXPECT_EQ(g.Font().Size(), 14);
  EXPECT_EQ(g.Header().Font().Size(), 14);
  EXPECT_EQ(g.Header().Font().Color(), TColor{0x000088});
}

TEST_F(GridStyle, StylesResetUpdateAndAssignEntryByEntry) {
  TTarvoGridStyles a(nullptr), b(nullptr);
  EXPECT_EQ(a.Fixed().Available(), TTarvoColorValues{tcvBackColor});
  EXPECT_EQ(a.Title().Available(), TTarvoColorValues{tcvForeColor});
  EXPECT_EQ(a.Current().BackColor(), clGradientInactiveCaption);
  EXPECT_FALSE(a.Customized());
  int changes = 0;
  b.SetOnChange([&](TPersistent&) { ++changes; });
  a.Focus().SetValue(tcvForeColor, 0x123456);
  a.Fixed().SetValue(tcvBackColor, 0x654321);
  EXPECT_TRUE(a.Customized());
  // Two entries differ in a, yet b's handler counts one change for the whole Assign.
  b.Assign(a);
  EXPECT_EQ(changes, 1) << "one batched change";
  EXPECT_EQ(b.Focus().ForeColor(), TColor{0x123456});
  EXPECT_EQ(b.Fixed().BackColor(), TColor{0x654321});
  b.Reset();
  EXPECT_FALSE(b.Fixed().HasBackColor());
  EXPECT_EQ(b.Fixed().BackColor(), clBtnFace);
  // Update resolves against the parent's entry of the same role.
  b.Update(&a);
  // b's own Fixed value was reset, so its actual colour comes from a's Fixed entry.
  EXPECT_EQ(b.Fixed().ActualBack(), TColor{0x654321});
  EXPECT_EQ(b.Focus().ActualFore(), TColor{0x123456});
  TStoredObject stored;
  // After the round trip the value comes back marked as set, not as a default.
  a.WriteProperties(stored);
  TTarvoGridStyles c(nullptr);
  c.ReadProperties(stored);
  EXPECT_EQ(c.Focus().ForeColor(), TColor{0x123456});
  EXPECT_TRUE(c.Focus().HasForeColor());
}

TEST_F(GridStyle, StylerAndGridFreedInEitherOrder) {
  {
    TTestGrid& g = MakeGrid(100, 100, {});
    TTarvoGridStyler& s = MakeStyler();
    s.SetTarget(&g);
    ASSERT_EQ(g.Stylers().size(), 1u);
    // Freeing the grid first leaves the styler with no target.
    grid.reset();
    EXPECT_EQ(s.Target(), nullptr);
    styler.reset();
  }
  {
    TTestGrid& g = MakeGrid(100, 100, {});
    TTarvoGridStyler& s = MakeStyler();
    s.SetTarget(&g);
    // Freeing the styler first takes it off the grid's list, and the repaint below must still go
    // through without it.
    styler.reset();
    EXPECT_TRUE(g.Stylers().empty());
    g.Invalidate();
    Pump();
  }
}

}  // namespace
}  // namespace tarvo::testing
