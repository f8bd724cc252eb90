// Address and offset operations on the monitor API messages live beside this
// file (ip.cpp, server_status.cpp).
