() => ({ url: location.href, title: document.title, ready_state: document.readyState })
