#pragma once
// What a failed command of the window must leave as it was: the pictures Pic and PicS hold (the
// objects themselves), Pic's position and size, its drawing surface, the image buffer's bytes and
// the title.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include <QString>

#include "window_fixture.h"

namespace testing_ui {

struct WindowSnapshot {
  std::shared_ptr<platform::StdPicture> pic, picS;
  float left = 0, top = 0;
  float width = 0, height = 0;
  std::vector<std::uint8_t> surface, buffer;
  QString title;
};

// Reports each part that differs, without printing the bytes.
inline void ExpectUnchanged(const WindowSnapshot& before, const WindowSnapshot& after) {
  EXPECT_EQ(after.pic, before.pic) << "Pic's picture changed";
  EXPECT_EQ(after.picS, before.picS) << "PicS's picture changed";
  EXPECT_EQ(after.left, before.left) << "Pic moved";
  EXPECT_EQ(after.top, before.top) << "Pic moved";
  EXPECT_EQ(after.width, before.width) << "Pic's size changed";
  EXPECT_EQ(after.height, before.height) << "Pic's size changed";
  EXPECT_TRUE(after.surface == before.surface) << "Pic's drawing surface changed";
  EXPECT_TRUE(after.buffer == before.buffer) << "the image buffer changed";
  EXPECT_EQ(after.title, before.title) << "the title changed";
}

// The window's test fixture with a snapshot of its state.
class SnapshotWindowTest : public WindowTest {
 protected:
  WindowSnapshot State() const {
    return WindowSnapshot{form->Pic->Picture(),     form->PicS->Picture(),
                          form->Pic->Left(),        form->Pic->Top(),
                          form->Pic->ScaleWidth(),  form->Pic->ScaleHeight(),
                          SurfaceBytes(),           BufferBytes(),
                          form->Caption()};
  }
};

}  // namespace testing_ui
