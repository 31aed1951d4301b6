// Kelvane.so is built from the core library alone; this unit only gives the
// module target a source of its own.
