<% Response.Expires = -1; %>past
