<% Application.Lock(); var n = (Application("hits") || 0) + 1; Application.Contents("hits", n); Application.Unlock(); %><%= n %>
