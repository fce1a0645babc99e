// Draws the grid of pattern.hpp over a window's client area, for windows that tests look at.
#pragma once

#include <windows.h>

#include "pattern.hpp"

namespace keltopc_host::test_window {

inline void paint_grid(HWND window, HDC dc) {
  RECT client;
  ::GetClientRect(window, &client);
  const int width = client.right;
  const int height = client.bottom;
  for (int row = 0; row < kCells; ++row) {
    for (int column = 0; column < kCells; ++column) {
      // The cell covers exactly the pixels whose colour_at names it.
      const auto edge = [](int index, int size) { return (index * size + kCells - 1) / kCells; };
      RECT cell{edge(column, width), edge(row, height), edge(column + 1, width),
                edge(row + 1, height)};
      const Rgb c = cell_colour(column, row);
      HBRUSH brush = ::CreateSolidBrush(RGB(c.r, c.g, c.b));
      ::FillRect(dc, &cell, brush);
      ::DeleteObject(brush);
    }
  }
}

}  // namespace keltopc_host::test_window
