-- The end-to-end drawings: fixed options for every setting, and the
-- committed image each must reproduce exactly from fixtures/scene.png.
return {
  {
    name = "lines over a tinted background",
    expected = "expected-tinted.png",
    options = {
      "--blur", "4", "--spread", "1",
      "--line-length", "6", "--level-high", "64", "--level-low", "8",
      "--direction-threshold", "40", "--strength-gamma", "100", "--line-cut", "4",
      "--mode", "blended", "--image-mix", "40", "--transparency", "0",
      "--line-color", "303030", "--background-color", "ffffff",
      "--merge", "screen", "--output-gamma", "100", "--directions", "all",
    },
  },
  {
    name = "solid lines on a transparent ground",
    expected = "expected-solid.png",
    options = {
      "--blur", "3", "--spread", "2",
      "--line-length", "4", "--level-high", "48", "--level-low", "12",
      "--direction-threshold", "60", "--strength-gamma", "120", "--line-cut", "12",
      "--mode", "solid", "--image-mix", "0", "--transparency", "0",
      "--line-color", "102040", "--background-color", "ffffff",
      "--merge", "max", "--output-gamma", "150", "--directions", "axes,diagonals,slopes",
    },
  },
}
