<% Response.Expires = 10; Response.ExpiresAbsolute = new Date(Date.UTC(2001, 0, 2, 3, 4, 5)); Response.Expires = 20;
%><%= Response.Expires %>|<%= Response.ExpiresAbsolute.getTime() %>
