#include <gtest/gtest.h>

#include <QImage>

// The pictures the user interface names are in the resources, in the shape they promise.
TEST(GuiResources, RoundMask) {
  const QImage mask(":/rezuzuz/DragAndDrop/roundmask.png");
  ASSERT_FALSE(mask.isNull());
  EXPECT_EQ(mask.size(), QSize(128, 128));
  EXPECT_TRUE(mask.hasAlphaChannel());
  EXPECT_EQ(qAlpha(mask.pixel(64, 64)), 255);
  EXPECT_EQ(qAlpha(mask.pixel(64, 2)), 255);
  EXPECT_EQ(qAlpha(mask.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(mask.pixel(127, 127)), 0);
  EXPECT_EQ(qAlpha(mask.pixel(10, 10)), 0);
}
