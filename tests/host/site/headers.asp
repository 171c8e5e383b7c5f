<% Response.Status = "201 Created"; Response.ContentType = "text/plain"; Response.Charset = "utf-8";
Response.AddHeader("X-Velk", "yes"); Response.CacheControl = "no-cache"; %>body
