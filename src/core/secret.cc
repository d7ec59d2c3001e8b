// Filled in as the code lands.
