// A grid on the headless desktop of the control tests, with an index-keyed
// mark store so that selection and check marks work.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "grid/TarvoGrid.h"
#include "host/tests/tvControlsFixture.h"

namespace tarvo::testing {

// Marks rows by index, or, with keys set, by the key of the row (so that
// marks move with their rows as a record-keyed store's do).
class TIndexBookmarks : public ITarvoBookmarks {
 public:
  void Clear() override { marks.clear(); }
  bool Contains(int index) override { return marks.count(Key(index)) != 0; }
  int Count() override { return static_cast<int>(marks.size()); }
  void Append(int index) override { marks.insert(Key(index)); }
  void Remove(int index) override { marks.erase(Key(index)); }
  void Update() override { ++updates; }
  void Reserve(int) override {}
  int Key(int index) const {
    return keys && index >= 0 && index < static_cast<int>(keys->size())
               ? (*keys)[static_cast<std::size_t>(index)]
               : index;
  }
  std::set<int> marks;
  int updates = 0;
  const std::vector<int>* keys = nullptr;
};

class TTestGrid : public TTarvoGrid {
 public:
  TIndexBookmarks* Selection() { return fSelection.get(); }
  TIndexBookmarks* Checks() { return fChecks.get(); }
  ITarvoBookmarks* GetSelection() override { return fSelection.get(); }
  ITarvoBookmarks* GetCheckList() override { return fChecks.get(); }
  int HandleSearch(TTarvoGridColumn* column, std::string_view text) override {
    return search ? search(column, text) : TTarvoGrid::HandleSearch(column, text);
  }
  std::function<int(TTarvoGridColumn*, std::string_view)> search;
  using TCustomTarvoGrid::BorderPos;
  using TCustomTarvoGrid::fGridMode;
  using TCustomTarvoGrid::fIsShortCut;
  using TCustomTarvoGrid::fPopupPos;
  using TCustomTarvoGrid::RibbonPos;

 protected:
  friend class tarvo::TComponent;
  explicit TTestGrid(TComponent* owner) : TTarvoGrid(owner) {}
  void CreateSelection() override { fSelection = std::make_unique<TIndexBookmarks>(); }
  void DeleteSelection() override { fSelection.reset(); }
  void CreateCheckList() override { fChecks = std::make_unique<TIndexBookmarks>(); }
  void DeleteCheckList() override { fChecks.reset(); }

 private:
  std::unique_ptr<TIndexBookmarks> fSelection, fChecks;
};

class GridFixture : public ControlsFixture {
 protected:
  // A top-level grid without a border at (10, 10), w x h, with cols columns
  // of the given widths (0: the default), its window made.
  TTestGrid& MakeGrid(int w, int h, std::vector<int> widths) {
    grid.reset(tarvo::TComponent::Create<TTestGrid>(nullptr));
    grid->SetBorderStyle(bsNone);
    grid->SetBounds(10, 10, w, h);
    for (int width : widths) grid->Columns().AddColumn()->SetWidth(width);
    grid->HandleNeeded();
    return *grid;
  }
  void Pump() {
    for (int i = 0; i < 10 && desktop.ProcessMessages() > 0; ++i) {
    }
  }
  TComponentPtr<TTestGrid> grid;
};

}  // namespace tarvo::testing
