-- The version of Kelvane, in one place: --version prints it, and CMake reads
-- it from this file (host/CMakeLists.txt) for the build and the rock.
return "0.1.0"
