import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { createAppRouter } from './router'
import { useSessionStore } from './stores/session'
import { useThemeStore } from './stores/theme'
import './styles/theme.css'
import './styles/section-page.css'

const app = createApp(App)
const pinia = createPinia()
app.use(pinia)
useThemeStore(pinia).apply()
const session = useSessionStore(pinia)
session.start()
app.use(createAppRouter(session))
app.mount('#app')
