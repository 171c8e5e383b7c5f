<% var e = new Error("custom failure"); e.number = 0x80040263 | 0; throw e; %>
